// Message search over 1 000 000 messages in 5 accounts against baselines measured in the same run:
// a two-word search (our SearchSources: page, snippets, names, merge) against the same FTS5 query
// run bare on each database; a LIKE '%…%' scan of the same words against our search; and storing
// 100 000 messages through the chat store with the index kept against the same without it.
// Figures are medians of thread CPU time (the machine is shared: waiting for a core or the disk
// says nothing about either side); wall-clock medians are printed as info lines.
// VYN_SEARCH_BENCH_MESSAGES overrides the total number of messages (for a quick run).
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "instance/search.hpp"
#include "whatsapp/chatdb.hpp"
#include "whatsapp/chatstore.hpp"
#include "whatsapp/search_index.hpp"

namespace vyn {
namespace {

constexpr int kInstances = 5;
constexpr int kIngest = 100000;
constexpr int kChatsPerInstance = 400;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Common words of a sales chat first (with accents, as typed), then made-up words: a vocabulary
// drawn with Zipf frequencies, so a few words are everywhere and most are rare.
std::vector<std::string> Vocabulary() {
  std::vector<std::string> v = {
      "o", "a", "de", "que", "e", "do", "da", "em", "um", "para", "é", "com", "não", "uma", "os", "no", "se", "na",
      "por", "mais", "as", "dos", "como", "mas", "foi", "ao", "ele", "das", "tem", "à", "seu", "sua", "ou", "ser",
      "quando", "muito", "há", "nos", "já", "está", "eu", "também", "só", "pelo", "pela", "até", "isso", "ela",
      "pedido", "entrega", "endereço", "pagamento", "boleto", "pix", "valor", "preço", "produto", "cliente",
      "obrigado", "bom", "dia", "tarde", "noite", "amanhã", "hoje", "semana", "rua", "avenida", "número", "cep",
      "nota", "fiscal", "desconto", "frete", "prazo", "estoque", "tamanho", "cor", "modelo", "garantia", "troca",
      "orçamento", "proposta", "contrato", "reunião", "ligação", "mensagem", "arquivo", "foto", "vídeo", "áudio"};
  const char* syl[] = {"ba", "ca", "da", "fe", "ga", "je", "la", "ma", "ne", "po", "ra", "sa", "ta", "vi", "zo",
                       "ção", "lho", "nha", "que", "tri"};
  std::mt19937 rng(11);
  while (v.size() < 5000) {
    std::string w;
    int n = 2 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) w += syl[rng() % std::size(syl)];
    v.push_back(w);
  }
  return v;
}

class Texts {
 public:
  Texts() : vocab_(Vocabulary()) {
    std::vector<double> w(vocab_.size());
    for (size_t i = 0; i < w.size(); ++i) w[i] = 1.0 / std::pow(static_cast<double>(i + 1), 1.05);
    dist_ = std::discrete_distribution<size_t>(w.begin(), w.end());
  }
  std::string Next() {
    int n = 3 + static_cast<int>(rng_() % 15);
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += vocab_[dist_(rng_)];
    }
    return s;
  }
  const std::vector<std::string>& Vocab() const { return vocab_; }

 private:
  std::vector<std::string> vocab_;
  std::discrete_distribution<size_t> dist_;
  std::mt19937_64 rng_{7};
};

whatsapp::Message Msg(Texts& t, int inst, int i) {
  whatsapp::Message m;
  m.ID = fmt::format("M{}-{}", inst, i);
  m.ChatJID = fmt::format("5511{:08d}@s.whatsapp.net", i % kChatsPerInstance);
  m.FromMe = i % 3 == 0;
  m.Sender = m.FromMe ? "me@s.whatsapp.net" : m.ChatJID;
  m.SenderName = m.FromMe ? "" : fmt::format("Cliente {}", i % kChatsPerInstance);
  m.Content = t.Next();
  m.Type = "text";
  m.Timestamp = 1700000000 + i * 7;
  m.IsRead = true;
  whatsapp::ApplyDerivedStatus(m);
  return m;
}

std::string TempDir(const std::string& tag) {
  std::string tmpl = fmt::format("/tmp/vyn-search-bench-{}-XXXXXX", tag);
  if (!mkdtemp(tmpl.data())) Die("mkdtemp");
  return tmpl;
}

std::shared_ptr<whatsapp::ChatDB> Open(const std::string& dir) {
  auto db = whatsapp::OpenChatDB(dir);
  if (!db) Die(db.error().Message());
  std::shared_ptr<whatsapp::ChatDB> out = std::move(*db);
  if (!whatsapp::BuildSearchIndex(base::Context::Background(), out->Raw(), 10000, nullptr)) Die("build");
  return out;
}

// Stores n messages the way a history sync does: store batches of 2000.
void Ingest(whatsapp::ChatStore& store, Texts& t, int inst, int from, int n) {
  for (int done = 0; done < n; done += 2000) {
    auto st = store.Ingest([&](whatsapp::ChatStore::Batch& b) {
      for (int i = done; i < std::min(n, done + 2000); ++i) b.AddMessage(Msg(t, inst, from + i));
    });
    if (!st) Die(st.error().Message());
  }
}

double CpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double WallNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Timing {
  double cpu, wall;
};
// Median CPU and wall time of runs of fn.
Timing Median(int runs, const std::function<void()>& fn) {
  std::vector<double> cpu, wall;
  for (int i = 0; i < runs; ++i) {
    double c0 = CpuNow(), w0 = WallNow();
    fn();
    cpu.push_back(CpuNow() - c0);
    wall.push_back(WallNow() - w0);
  }
  std::sort(cpu.begin(), cpu.end());
  std::sort(wall.begin(), wall.end());
  return {cpu[cpu.size() / 2], wall[wall.size() / 2]};
}

void Ratio(const char* name, double num, double den, double wallNum, double wallDen, const char* op, double goal) {
  std::printf("info %s on wall-clock time: %.3f\n", name, wallNum / wallDen);
  std::printf("ratio %s %.3f goal %s %g\n", name, num / den, op, goal);
}

}  // namespace
}  // namespace vyn

int main() {
  using namespace vyn;
  int total = 1000000;
  if (const char* env = std::getenv("VYN_SEARCH_BENCH_MESSAGES")) total = std::max(kInstances, std::atoi(env));
  const int perInstance = total / kInstances;
  Texts texts;

  // ---- Five accounts' chats.db, filled through the chat store with the index kept. ----
  std::vector<std::string> dirs;
  std::vector<instance::SearchSource> sources;
  double fill0 = WallNow();
  for (int i = 0; i < kInstances; ++i) {
    dirs.push_back(TempDir(fmt::format("acct{}", i)));
    auto db = Open(dirs.back());
    {
      auto store = whatsapp::NewChatStore(db);
      Ingest(*store, texts, i, 0, perInstance);
    }
    sources.push_back({.Name = fmt::format("conta{}", i), .DB = db, .Running = [] { return true; }});
  }
  std::printf("info filled %d messages in %d accounts in %.1f s\n", perInstance * kInstances, kInstances,
              WallNow() - fill0);

  // Two words of middling frequency (ranks 60 and 75 of the vocabulary): the kind of search that
  // matches a few hundred messages.
  const std::string w1 = texts.Vocab()[60], w2 = texts.Vocab()[75];
  const std::string text = w1 + " " + w2;
  const std::string match = whatsapp::SearchMatchQuery(text);

  size_t ours = 0;
  auto search = Median(41, [&] {
    auto page = instance::SearchSources(sources, text, {}, 50, "");
    if (!page || !page->Errors.empty()) Die("search failed");
    ours = page->Results.size();
  });

  // What the page asks while a common word is typed: the last word is a prefix (info only; it shows
  // what the prefix indexes buy).
  for (std::string typed : {"p", "pe", "ped", "pedi"}) {
    auto t = Median(11, [&] {
      auto page = instance::SearchSources(sources, typed, {}, 50, "");
      if (!page || !page->Errors.empty()) Die("search failed");
    });
    std::printf("info search as typed \"%s\": %.2f ms cpu\n", typed.c_str(), t.cpu * 1e3);
  }

  // The same FTS5 query, bare, on each database: the page of rows, newest first.
  std::vector<sqlite3*> conns;
  std::vector<sqlite3_stmt*> bare, like;
  for (const auto& d : dirs) {
    sqlite3* c = nullptr;
    if (sqlite3_open_v2((d + "/chats.db").c_str(), &c, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) Die("open");
    sqlite3_stmt *b = nullptr, *l = nullptr;
    if (sqlite3_prepare_v2(c,
                           "SELECT m.timestamp, m.rowid FROM messages_fts JOIN messages m ON m.rowid = messages_fts.rowid "
                           "WHERE messages_fts MATCH ? ORDER BY m.timestamp DESC, m.rowid DESC LIMIT 51",
                           -1, &b, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(c,
                           "SELECT timestamp, rowid, content FROM messages WHERE content LIKE ? AND content LIKE ? "
                           "ORDER BY timestamp DESC, rowid DESC LIMIT 51",
                           -1, &l, nullptr) != SQLITE_OK)
      Die(sqlite3_errmsg(c));
    conns.push_back(c);
    bare.push_back(b);
    like.push_back(l);
  }
  size_t bareRows = 0;
  auto bareT = Median(41, [&] {
    bareRows = 0;
    for (auto* s : bare) {
      sqlite3_bind_text(s, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
      while (sqlite3_step(s) == SQLITE_ROW) ++bareRows;
      sqlite3_reset(s);
    }
  });
  const std::string p1 = "%" + w1 + "%", p2 = "%" + w2 + "%";
  size_t likeRows = 0;
  auto likeT = Median(5, [&] {
    likeRows = 0;
    for (auto* s : like) {
      sqlite3_bind_text(s, 1, p1.data(), static_cast<int>(p1.size()), SQLITE_STATIC);
      sqlite3_bind_text(s, 2, p2.data(), static_cast<int>(p2.size()), SQLITE_STATIC);
      while (sqlite3_step(s) == SQLITE_ROW) ++likeRows;
      sqlite3_reset(s);
    }
  });
  std::printf("info query \"%s\": our page %zu results, bare %zu rows, LIKE %zu rows\n", text.c_str(), ours, bareRows,
              likeRows);
  std::printf("info search p50 %.3f ms cpu (%.3f wall), bare FTS5 %.3f ms (%.3f), LIKE scan %.1f ms (%.1f)\n",
              search.cpu * 1e3, search.wall * 1e3, bareT.cpu * 1e3, bareT.wall * 1e3, likeT.cpu * 1e3,
              likeT.wall * 1e3);
  for (size_t i = 0; i < conns.size(); ++i) {
    sqlite3_finalize(bare[i]);
    sqlite3_finalize(like[i]);
    sqlite3_close_v2(conns[i]);
  }
  sources.clear();

  // ---- Storing 100 000 messages with the index kept, and without it (its triggers dropped and its
  // commit-time indexing off). ----
  auto ingest = [&](bool indexed) {
    std::string dir = TempDir(indexed ? "with" : "without");
    auto db = Open(dir);
    if (!indexed && !db->Raw().ExecScript("DROP TRIGGER messages_fts_insert; "
                                          "DROP TRIGGER messages_fts_delete; DROP TRIGGER messages_fts_update; "
                                          "UPDATE search_index_state SET ready = 0;"))
      Die("drop triggers");
    auto store = whatsapp::NewChatStore(db);
    Texts t;
    double c0 = CpuNow(), w0 = WallNow();
    Ingest(*store, t, 9, 0, kIngest);
    Timing out{CpuNow() - c0, WallNow() - w0};
    store.reset();
    (void)db->Close();
    (void)base::RemoveAll(dir);
    return out;
  };
  // Alternated, three each: the median of each side.
  std::vector<Timing> with, without;
  for (int i = 0; i < 3; ++i) {
    without.push_back(ingest(false));
    with.push_back(ingest(true));
  }
  auto med = [](std::vector<Timing> v, bool cpu) {
    std::vector<double> x;
    for (const auto& t : v) x.push_back(cpu ? t.cpu : t.wall);
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
  };
  std::printf("info ingest of %d messages: %.0f ms cpu with the index, %.0f ms without\n", kIngest,
              med(with, true) * 1e3, med(without, true) * 1e3);

  for (const auto& d : dirs) (void)base::RemoveAll(d);

  Ratio("search_vs_bare_fts", search.cpu, bareT.cpu, search.wall, bareT.wall, "<=", 1.5);
  Ratio("like_scan_vs_search", likeT.cpu, search.cpu, likeT.wall, search.wall, ">=", 50);
  Ratio("ingest_with_index_vs_without", med(without, true), med(with, true), med(without, false), med(with, false),
        ">=", 0.7);
  return 0;
}
