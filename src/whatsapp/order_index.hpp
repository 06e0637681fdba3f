#pragma once
// A sequence of item numbers kept sorted by a key that never changes once inserted, with
// positional access: insert in O(log n), the item at rank i in O(log n), a run of k items from
// rank i in O(log n + k). Equal keys keep their insertion order. Items are never removed one by
// one (a chat's messages are only ever dropped all together).
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vyn::whatsapp {

class OrderIndex {
 public:
  OrderIndex() = default;
  OrderIndex(const OrderIndex&) = delete;
  OrderIndex& operator=(const OrderIndex&) = delete;
  OrderIndex(OrderIndex&&) noexcept = default;
  OrderIndex& operator=(OrderIndex&&) noexcept = default;

  size_t Size() const { return size_; }

  // Inserts item after every item whose key is <= k. keyOf(item) gives an inserted item's key.
  template <typename KeyOf>
  void Insert(uint32_t item, int64_t k, const KeyOf& keyOf) {
    ++size_;
    if (!root_) {
      auto leaf = std::make_unique<Node>(true);
      leaf->items.push_back(item);
      root_ = std::move(leaf);
      lastLeaf_ = root_.get();
      maxKey_ = k;
      return;
    }
    // Arrivals in time order append to the last leaf without looking at any key.
    if (k >= maxKey_ && lastLeaf_->items.size() < kLeafCap) {
      maxKey_ = k;
      lastLeaf_->items.push_back(item);
      for (Node* n = root_.get(); !n->leaf; n = n->kids.back().node.get()) ++n->kids.back().count;
      return;
    }
    if (k > maxKey_) maxKey_ = k;
    InsertSlow(item, k, keyOf);
    lastLeaf_ = root_.get();
    while (!lastLeaf_->leaf) lastLeaf_ = lastLeaf_->kids.back().node.get();
  }

 private:
  template <typename KeyOf>
  void InsertSlow(uint32_t item, int64_t k, const KeyOf& keyOf) {
    auto right = InsertInto(root_.get(), item, k, keyOf);
    if (right) {
      auto top = std::make_unique<Node>(false);
      int64_t rightMin = MinKey(right.get(), keyOf);
      int64_t leftMin = MinKey(root_.get(), keyOf);
      size_t lc = Count(root_.get()), rc = Count(right.get());
      top->kids.push_back({std::move(root_), lc, leftMin});
      top->kids.push_back({std::move(right), rc, rightMin});
      root_ = std::move(top);
    }
  }

 public:
  // The item at rank i (0 = smallest key); i < Size().
  uint32_t At(size_t i) const {
    const Node* n = root_.get();
    while (!n->leaf) {
      size_t c = 0;
      while (i >= n->kids[c].count) i -= n->kids[c++].count;
      n = n->kids[c].node.get();
    }
    return n->items[i];
  }

  // Calls f(item) for ranks [from, to) in key order.
  template <typename F>
  void Visit(size_t from, size_t to, const F& f) const {
    if (to > size_) to = size_;
    if (from >= to) return;
    const Node* n = root_.get();
    size_t i = from;
    while (!n->leaf) {
      size_t c = 0;
      while (i >= n->kids[c].count) i -= n->kids[c++].count;
      n = n->kids[c].node.get();
    }
    for (size_t left = to - from; n && left > 0; n = n->next, i = 0) {
      for (; i < n->items.size() && left > 0; ++i, --left) f(n->items[i]);
    }
  }

  void Clear() {
    root_.reset();
    lastLeaf_ = nullptr;
    size_ = 0;
  }

 private:
  static constexpr size_t kLeafCap = 128;
  static constexpr size_t kInnerCap = 64;

  struct Node;
  struct Child {
    std::unique_ptr<Node> node;
    size_t count;
    int64_t minKey;
  };
  struct Node {
    explicit Node(bool isLeaf) : leaf(isLeaf) {}
    bool leaf;
    std::vector<uint32_t> items;  // leaf
    std::vector<Child> kids;      // inner
    Node* next = nullptr;         // next leaf in key order
  };

  static size_t Count(const Node* n) {
    if (n->leaf) return n->items.size();
    size_t s = 0;
    for (const auto& c : n->kids) s += c.count;
    return s;
  }

  template <typename KeyOf>
  static int64_t MinKey(const Node* n, const KeyOf& keyOf) {
    return n->leaf ? keyOf(n->items.front()) : n->kids.front().minKey;
  }

  // Returns the new right sibling when n had to split. A split at the far end (the usual case:
  // messages arrive in time order) leaves the left node full, so appends pack nodes densely.
  template <typename KeyOf>
  static std::unique_ptr<Node> InsertInto(Node* n, uint32_t item, int64_t k, const KeyOf& keyOf) {
    if (n->leaf) {
      auto& v = n->items;
      size_t lo = 0, hi = v.size();
      if (hi > 0 && keyOf(v.back()) <= k) {
        lo = hi;
      } else {
        while (lo < hi) {
          size_t mid = (lo + hi) / 2;
          if (keyOf(v[mid]) <= k) lo = mid + 1;
          else hi = mid;
        }
      }
      bool atEnd = lo == v.size();
      if (v.size() < kLeafCap) {
        v.insert(v.begin() + static_cast<ptrdiff_t>(lo), item);
        return nullptr;
      }
      auto right = std::make_unique<Node>(true);
      if (atEnd) {
        right->items.push_back(item);
      } else {
        v.insert(v.begin() + static_cast<ptrdiff_t>(lo), item);
        size_t half = v.size() / 2;
        right->items.assign(v.begin() + static_cast<ptrdiff_t>(half), v.end());
        v.resize(half);
      }
      v.shrink_to_fit();
      right->next = n->next;
      n->next = right.get();
      return right;
    }
    auto& kids = n->kids;
    size_t c = 0;
    if (kids.back().minKey <= k) {
      c = kids.size() - 1;
    } else {
      // The last child whose smallest key is <= k, or the first child.
      size_t lo = 0, hi = kids.size();
      while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (kids[mid].minKey <= k) lo = mid + 1;
        else hi = mid;
      }
      c = lo == 0 ? 0 : lo - 1;
    }
    if (k < kids[c].minKey) kids[c].minKey = k;
    auto right = InsertInto(kids[c].node.get(), item, k, keyOf);
    if (!right) {
      ++kids[c].count;
      return nullptr;
    }
    kids[c].count = Count(kids[c].node.get());
    Child rc{nullptr, Count(right.get()), MinKey(right.get(), keyOf)};
    rc.node = std::move(right);
    bool atEnd = c + 1 == kids.size();
    kids.insert(kids.begin() + static_cast<ptrdiff_t>(c + 1), std::move(rc));
    if (kids.size() <= kInnerCap) return nullptr;
    auto sibling = std::make_unique<Node>(false);
    size_t keep = atEnd ? kids.size() - 1 : kids.size() / 2;
    for (size_t i = keep; i < kids.size(); ++i) sibling->kids.push_back(std::move(kids[i]));
    kids.erase(kids.begin() + static_cast<ptrdiff_t>(keep), kids.end());
    kids.shrink_to_fit();
    return sibling;
  }

  std::unique_ptr<Node> root_;
  Node* lastLeaf_ = nullptr;  // the leaf holding the largest keys
  int64_t maxKey_ = 0;        // the largest key inserted
  size_t size_ = 0;
};

}  // namespace vyn::whatsapp
