#pragma once
// The registry of the process's instances: order, the active one, instances.json, start/stop,
// create/remove/delete, and the "manager:instances" announcement.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "instance/instance.hpp"
#include "instance/types.hpp"

namespace vyn::instance {

using DirFn = std::function<std::string(const std::string& name)>;

class Manager {
 public:
  // base_dir empty: DataDirForProfile("default"). single_name non-empty: single mode with that
  // one instance, registered and active. dir_for empty: DataDirForProfile. services: given to
  // every instance the manager creates.
  Manager(std::string base_dir, EmitFn emit, std::string single_name, DirFn dir_for, Services services = {});
  ~Manager();

  bool Single() const;
  // Loads or adopts the list (normal mode), starts every instance in order, persists, announces.
  void Startup(const base::Context& window_ctx);
  // Stops every instance in order; errors are dropped.
  void Shutdown();

  std::shared_ptr<Instance> Lookup(const std::string& name) const;
  // The active instance; the first registered when the active name is unknown; null when none.
  std::shared_ptr<Instance> Active() const;
  std::string ActiveName() const;
  base::Status SetActive(const std::string& name);
  base::Result<Info> Create(const std::string& name);
  base::Status Start(const std::string& name);
  base::Status Stop(const std::string& name);
  base::Status Remove(const std::string& name);
  base::Status Delete(const std::string& name, const std::string& confirmation, bool force);
  std::vector<Info> List() const;
  void EmitInstances() const;
  // Registered instances, the active one first.
  std::vector<std::shared_ptr<Instance>> MediaStores() const;

  // The guard handed to the named instance's CRM service.
  EnrollGuard EnrollGuardFor(const std::string& name);
  const std::string& BaseDir() const { return base_dir_; }

 private:
  std::shared_ptr<Instance> RegisterLocked(const std::string& name);
  void StartByName(const base::Context& ctx, const std::string& name);
  void LoadOrAdoptLocked();
  void Persist() const;
  Info InfoFor(const std::string& name) const;
  base::Context StartContextLocked() const;
  void UnregisterLocked(const std::string& name);

  mutable std::mutex mu_;
  std::string base_dir_;
  EmitFn emit_;
  DirFn dir_for_;
  Services services_;
  bool single_ = false;
  std::optional<base::Context> window_ctx_;
  std::map<std::string, std::shared_ptr<Instance>> instances_;
  std::map<std::string, std::string> errors_;
  std::vector<std::string> order_;
  std::string active_;
  int64_t epoch_seq_ = 0;
  std::map<std::string, int64_t> epochs_;
};

// The sorted, normalised names of the directories in base/profiles.
std::vector<std::string> DiscoverProfiles(const std::string& base_dir);
// Erases an instance's data. For the default instance (the base directory) everything but
// instances.json, profiles and .lock is removed and the first failure returned.
base::Status PurgeInstanceData(const std::string& dir, bool is_default);

}  // namespace vyn::instance
