/*
 * Keeps the registry of named instances under mu_: a map by name, a display order, a start error
 * per name and an epoch per registration. Startup loads instances.json, or adopts the default and
 * the discovered profile directories, then starts each instance, writes the list back and emits
 * it. Create, Remove and Delete change the registry, then persist and emit. Instance starts and
 * stops run outside mu_, so the callers recheck afterwards that the name still maps to the same
 * instance. In single mode, one name is registered at construction and the list is neither loaded
 * nor persisted.
 */
#include "instance/manager.hpp"

#include <algorithm>
#include <dirent.h>
#include <filesystem>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "database/database.hpp"
#include "profile/profile.hpp"

namespace vyn::instance {
namespace fs = std::filesystem;

namespace {
constexpr const char* kConfigFile = "instances.json";
const base::Error kUnknown("unknown instance");
}  // namespace

Manager::Manager(std::string base_dir, EmitFn emit, std::string single_name, DirFn dir_for, Services services)
    : base_dir_(std::move(base_dir)), emit_(std::move(emit)), dir_for_(std::move(dir_for)), services_(std::move(services)) {
  // An empty base directory becomes the default profile's data directory, where instances.json is
  // read and written.
  if (base_dir_.empty()) base_dir_ = database::DataDirForProfile(profile::kDefault);
  if (!dir_for_) dir_for_ = [](const std::string& n) { return database::DataDirForProfile(n); };
  if (!single_name.empty()) {
    single_ = true;
    // RegisterLocked expects mu_ held, even here in the constructor.
    std::lock_guard lk(mu_);
    RegisterLocked(single_name);
    active_ = single_name;
  }
}

Manager::~Manager() = default;

bool Manager::Single() const {
  std::lock_guard lk(mu_);
  return single_;
}

// Returns an existing instance untouched, with no new epoch. A new name gets an unstarted
// instance, a place at the end of the order and the next epoch. For example, "default" gets 1 and
// "work" gets 2; if "work" is removed and created again, it gets 3.
std::shared_ptr<Instance> Manager::RegisterLocked(const std::string& name) {
  if (auto it = instances_.find(name); it != instances_.end()) return it->second;
  auto in = Instance::New(name, dir_for_(name), emit_, EnrollGuardFor(name), services_);
  instances_[name] = in;
  order_.push_back(name);
  epochs_[name] = ++epoch_seq_;
  return in;
}

// active_ is left alone: each caller picks the new active name itself.
void Manager::UnregisterLocked(const std::string& name) {
  instances_.erase(name);
  errors_.erase(name);
  epochs_.erase(name);
  order_.erase(std::remove(order_.begin(), order_.end(), name), order_.end());
}

// Before Startup saves the window context, starts run on the background context.
base::Context Manager::StartContextLocked() const {
  return window_ctx_ ? *window_ctx_ : base::Context::Background();
}

void Manager::Startup(const base::Context& window_ctx) {
  std::vector<std::string> names;
  {
    std::lock_guard lk(mu_);
    window_ctx_ = window_ctx;
    if (!single_) LoadOrAdoptLocked();
    // The names are copied so that the starts below run without mu_; their errors are recorded per
    // name, not returned.
    names = order_;
  }
  for (const auto& n : names) StartByName(window_ctx, n);
  Persist();
  EmitInstances();
}

void Manager::LoadOrAdoptLocked() {
  std::vector<std::string> listed;
  std::string listed_active;
  // A missing file, text that is not JSON or a non-object leaves listed empty, which leads to
  // adoption below.
  if (auto text = base::ReadFile(base_dir_ + "/" + kConfigFile)) {
    if (auto j = base::ParseJson(*text); j && j->is_object()) {
      try {
        if (auto it = j->find("instances"); it != j->end() && it->is_array()) {
          for (const auto& e : *it) {
            if (e.is_object() && e.contains("name") && e["name"].is_string()) {
              listed.push_back(e["name"].get<std::string>());
            } else {
              listed.emplace_back();  // an entry without a usable name; skipped below
            }
          }
        }
        if (auto it = j->find("active"); it != j->end() && it->is_string()) listed_active = it->get<std::string>();
      } catch (const base::Json::exception&) {
        // A type error partway through drops everything read so far, as though the file were
        // absent.
        listed.clear();
        listed_active.clear();
      }
    }
  }
  for (const auto& raw : listed) {
    auto n = profile::Normalize(raw);
    if (!n) continue;
    // Duplicate names in the file collapse into one entry, because RegisterLocked returns the
    // existing one.
    RegisterLocked(*n);
  }
  // The saved active name counts only if the file listed entries and that name was registered.
  if (!listed.empty() && instances_.contains(listed_active)) active_ = listed_active;
  // Adoption happens only when no listed name survived. "default" comes first, then each profile
  // directory in sorted order; a directory named like the default adds nothing.
  if (instances_.empty()) {
    RegisterLocked(profile::kDefault);
    for (const auto& n : DiscoverProfiles(base_dir_)) RegisterLocked(n);
  }
  // Falls back to the first name in order, for example when the file named no active instance or
  // an unknown one.
  if (!instances_.contains(active_) && !order_.empty()) active_ = order_.front();
}

// Returns the normalizable names of the subdirectories of base_dir/profiles, sorted. A missing or
// unreadable directory yields an empty list, and entries whose type can't be read are skipped.
std::vector<std::string> DiscoverProfiles(const std::string& base_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(base_dir + "/profiles", ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::error_code e2;
    if (!entry.is_directory(e2)) continue;
    auto n = profile::Normalize(entry.path().filename().string());
    if (n) out.push_back(*n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Manager::StartByName(const base::Context& ctx, const std::string& name) {
  std::shared_ptr<Instance> in;
  {
    std::lock_guard lk(mu_);
    auto it = instances_.find(name);
    if (it == instances_.end()) return;
    in = it->second;
  }
  // Runs without mu_, since a start opens databases and services and takes the instance's own
  // lock.
  auto st = in->Start(ctx);
  std::lock_guard lk(mu_);
  // The instance may have been removed (and the name registered again) meanwhile.
  if (auto it = instances_.find(name); it == instances_.end() || it->second != in) return;
  // A success clears an earlier error. A failure stores the message that InfoFor reports.
  if (st) errors_.erase(name);
  else errors_[name] = st.error().Message();
}

void Manager::Shutdown() {
  std::vector<std::string> names;
  {
    std::lock_guard lk(mu_);
    names = order_;
  }
  // Each name is looked up again, so instances removed meanwhile are skipped. Stop errors are
  // dropped, and the registry and file are left as they are.
  for (const auto& n : names) {
    if (auto in = Lookup(n)) (void)in->Stop();
  }
}

std::shared_ptr<Instance> Manager::Lookup(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = instances_.find(name);
  return it == instances_.end() ? nullptr : it->second;
}

std::shared_ptr<Instance> Manager::Active() const {
  std::lock_guard lk(mu_);
  if (auto it = instances_.find(active_); it != instances_.end()) return it->second;
  if (order_.empty()) return nullptr;
  // Returns null only when the registry is empty.
  return instances_.at(order_.front());
}

std::string Manager::ActiveName() const {
  std::lock_guard lk(mu_);
  return active_;
}

base::Status Manager::SetActive(const std::string& name) {
  {
    std::lock_guard lk(mu_);
    if (!instances_.contains(name)) return kUnknown;
    active_ = name;
  }
  // Persist and EmitInstances take mu_ themselves, so they run after the lock is released.
  Persist();
  EmitInstances();
  return base::Ok();
}

base::Result<Info> Manager::Create(const std::string& name) {
  if (Single()) return base::Error("modo de perfil único não permite criar instâncias");
  auto n = profile::Normalize(name);
  if (!n) return std::move(n).error();
  base::Context ctx = base::Context::Background();
  {
    std::lock_guard lk(mu_);
    if (instances_.contains(*n)) return base::Errorf("instância {} já existe", base::Quote(*n));
    // The instance is registered under the lock but started outside it. A failed start does not
    // fail Create: it shows in the returned Info's Error.
    RegisterLocked(*n);
    ctx = StartContextLocked();
  }
  StartByName(ctx, *n);
  Persist();
  EmitInstances();
  return InfoFor(*n);
}

base::Status Manager::Start(const std::string& name) {
  base::Context ctx = base::Context::Background();
  {
    std::lock_guard lk(mu_);
    if (!instances_.contains(name)) return kUnknown;
    ctx = StartContextLocked();
  }
  StartByName(ctx, name);
  EmitInstances();
  std::lock_guard lk(mu_);
  // Returns what StartByName recorded. It is also Ok when the instance was removed during the
  // start, since nothing was recorded then.
  if (auto it = errors_.find(name); it != errors_.end()) return base::Error(it->second);
  return base::Ok();
}

base::Status Manager::Stop(const std::string& name) {
  auto in = Lookup(name);
  if (!in) return kUnknown;
  // The instance stays registered, so nothing is persisted.
  auto st = in->Stop();
  EmitInstances();
  return st;
}

base::Status Manager::Remove(const std::string& name) {
  std::shared_ptr<Instance> in;
  {
    std::lock_guard lk(mu_);
    auto it = instances_.find(name);
    if (it == instances_.end()) return kUnknown;
    if (instances_.size() == 1) return base::Error("não é possível remover a última instância");
    in = it->second;
  }
  // The CRM link is checked only on a running instance. The data directory is never touched here.
  if (in->Started()) {
    if (in->CRMState().Linked()) return base::Error("desvincule o CRM antes de remover a instância");
    if (auto st = in->Stop(); !st) return st;
  }
  {
    std::lock_guard lk(mu_);
    // Unregisters only if the same instance is still under that name; otherwise the later
    // registration is kept.
    if (auto it = instances_.find(name); it != instances_.end() && it->second == in) {
      bool was_active = active_ == name;
      UnregisterLocked(name);
      if (was_active && !order_.empty()) active_ = order_.front();
    }
  }
  Persist();
  EmitInstances();
  return base::Ok();
}

base::Status Manager::Delete(const std::string& name, const std::string& confirmation, bool force) {
  if (Single()) return base::Error("modo de perfil único não permite excluir instâncias");
  auto n = profile::Normalize(name);
  if (!n) return std::move(n).error();
  auto c = profile::Normalize(confirmation);
  // The confirmation must normalize to the same name. Deletion then ends the CRM enrollment, logs
  // WhatsApp out, stops the instance, purges its directory and unregisters it. With force, each
  // failure is passed over.
  if (!c || *c != *n) return base::Error("digite o nome exato da instância para confirmar a exclusão");

  std::shared_ptr<Instance> in;
  base::Context ctx = base::Context::Background();
  {
    std::lock_guard lk(mu_);
    auto it = instances_.find(*n);
    if (it == instances_.end()) return kUnknown;
    in = it->second;
    ctx = StartContextLocked();
  }
  if (!in->Started()) {
    // Started so that its CRM link can be ended and its WhatsApp account logged out.
    if (auto st = in->Start(ctx); !st && !force) {
      return base::Wrap("não foi possível iniciar a instância para excluir com segurança", std::move(st).error());
    }
  }
  if (in->Started()) {
    if (in->CRMState().Linked()) {
      if (auto st = in->CRM().DeleteEnrollmentRemote(); !st) {
        if (!force) {
          return base::Errorf(
              "falha ao excluir a instância no CRM ({}) — verifique a conexão e tente novamente, ou use a exclusão "
              "forçada (a instância no CRM precisará ser removida manualmente)",
              st.error().Message());
        }
        (void)in->CRM().PurgeLocalEnrollment();
      }
    }
    (void)in->LogoutWhatsApp();
    if (auto st = in->Stop(); !st && !force) return st;
  }
  // For the default profile, instances.json, the profiles directory and .lock are kept, and only
  // its other entries are removed.
  if (auto st = PurgeInstanceData(in->DataDir(), *n == profile::kDefault); !st && !force) return st;

  bool fresh_default = false;
  std::shared_ptr<Instance> fresh;
  {
    std::lock_guard lk(mu_);
    bool was_active = active_ == *n;
    if (auto it = instances_.find(*n); it != instances_.end() && it->second == in) UnregisterLocked(*n);
    // Deleting the last instance registers a fresh default, so the registry is never left empty;
    // it is started below on the same context.
    if (order_.empty()) {
      fresh = RegisterLocked(profile::kDefault);
      fresh_default = true;
    }
    // order_ cannot be empty here, so front() is valid.
    if (was_active || !instances_.contains(active_)) active_ = order_.front();
  }
  if (fresh_default) StartByName(ctx, profile::kDefault);
  Persist();
  EmitInstances();
  return base::Ok();
}

base::Status PurgeInstanceData(const std::string& dir, bool is_default) {
  // A non-default profile loses its whole directory.
  if (!is_default) return base::RemoveAll(dir);
  std::error_code ec;
  // symlink_status is used, so a dangling link still counts as present. A missing path is Ok.
  if (!fs::exists(fs::symlink_status(dir, ec))) return base::Ok();
  fs::directory_iterator it(dir, ec);
  if (ec) return base::Errorf("read dir {}: {}", dir, ec.message());
  std::vector<fs::path> victims;
  for (const auto& e : it) {
    auto fname = e.path().filename().string();
    if (fname == kConfigFile || fname == "profiles" || fname == ".lock") continue;
    victims.push_back(e.path());
  }
  base::Status first;
  for (const auto& p : victims) {
    auto st = base::RemoveAll(p.string());
    // Every entry is attempted; the first failure is the one returned.
    if (!st && first) first = st;
  }
  return first;
}

void Manager::Persist() const {
  base::Json j;
  {
    std::lock_guard lk(mu_);
    // Takes a snapshot under the lock and writes it outside. Single mode never writes the file.
    if (single_) return;
    j["active"] = active_;
    j["instances"] = base::Json::array();
    for (const auto& n : order_) {
      base::Json e;
      e["name"] = n;
      j["instances"].push_back(e);
    }
  }
  // If the directory can't be created, the save is given up without a report.
  if (!base::MkdirAll(base_dir_, base::kDirPerm)) return;
  // A failed write leaves the previous file; the next persist writes the whole list again.
  (void)base::WriteJsonFileAtomic(base_dir_ + "/" + kConfigFile, j, base::kPrivateFilePerm);
}

// Registry fields are read under mu_, live status is read from the instance afterwards. An unknown
// name yields an Info with only its Name set.
Info Manager::InfoFor(const std::string& name) const {
  Info info;
  info.Name = name;
  std::shared_ptr<Instance> in;
  {
    std::lock_guard lk(mu_);
    if (auto it = instances_.find(name); it != instances_.end()) in = it->second;
    if (auto it = errors_.find(name); it != errors_.end()) info.Error = it->second;
    if (auto it = epochs_.find(name); it != epochs_.end()) info.Epoch = it->second;
    info.Active = in && active_ == name;
  }
  if (!in) return info;
  info.Running = in->Started();
  if (info.Running) {
    info.WAStatus = in->WAStatus();
    auto crm = in->CRMState();
    info.CRMStatus = crm.Status;
    info.CRMOrigin = crm.Origin;
    // The CRM instance ID and name are filled in only when the link reports Linked.
    if (crm.Linked()) {
      info.CRMInstanceID = crm.InstanceID;
      info.CRMInstanceName = crm.InstanceName;
    }
  }
  return info;
}

std::vector<Info> Manager::List() const {
  std::vector<std::string> names;
  {
    std::lock_guard lk(mu_);
    names = order_;
  }
  std::vector<Info> out;
  out.reserve(names.size());
  // Each InfoFor takes mu_ on its own, so one list may mix states from before and after a
  // concurrent change.
  for (const auto& n : names) out.push_back(InfoFor(n));
  return out;
}

void Manager::EmitInstances() const {
  // Without an emitter, the list is not even built.
  if (!emit_) return;
  base::Json arr = base::Json::array();
  for (const auto& i : List()) arr.push_back(base::Json(i));
  emit_("manager:instances", arr);
}

std::vector<std::shared_ptr<Instance>> Manager::MediaStores() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Instance>> out;
  // The active instance comes first, then the rest in display order.
  if (auto it = instances_.find(active_); it != instances_.end()) out.push_back(it->second);
  for (const auto& n : order_) {
    if (n == active_) continue;
    out.push_back(instances_.at(n));
  }
  return out;
}

EnrollGuard Manager::EnrollGuardFor(const std::string& name) {
  // Captures the manager by pointer. The other instances are collected under mu_ and queried
  // outside it, since CRMState goes into each instance. A link is refused when another instance is
  // already linked to the same CRM instance ID at the same origin.
  return [this, name](const std::string& origin, int64_t crm_id) -> base::Status {
    std::vector<std::shared_ptr<Instance>> others;
    {
      std::lock_guard lk(mu_);
      for (const auto& [n, in] : instances_)
        if (n != name) others.push_back(in);
    }
    for (const auto& in : others) {
      auto st = in->CRMState();
      if (st.Linked() && st.InstanceID == crm_id && st.Origin == origin) {
        return base::Errorf("a instância CRM {} ({}) já está vinculada ao perfil local {}", crm_id, origin,
                            base::Quote(in->Name()));
      }
    }
    return base::Ok();
  };
}

}  // namespace vyn::instance
