// "bulk.Service": the active instance's bulk campaigns as the page sees it.
#include <string>
#include <vector>

#include "bulk/service.hpp"
#include "facade/facade.hpp"

namespace vyn::facade {

namespace {

using instance::Instance;
using std::string;

// The call keeps the service it started with.
std::shared_ptr<bulk::Service> B(Instance& in) { return in.Bulk(); }

}  // namespace

// Registers "bulk.Service" under names equal to the bulk service's methods. Each lambda receives
// the Instance from OnActive and forwards the page's arguments, unchanged and in the same order,
// to that instance's bulk service, returning whatever it gives back.
void BindBulk(Registry& r, instance::Manager& m) {
  r.Bind("bulk.Service",
         {
             {"CreateJob",
              OnActive(m, [](Instance& in, const string& tmpl, const std::vector<bulk::BulkRecipient>& recipients,
                             const bulk::BulkConfig& config, const string& mediaPath, const string& mediaMIME,
                             const string& mediaField) {
                // The six arguments after the Instance keep CreateJob's order: template,
                // recipients, config, then the three media strings.
                return B(in)->CreateJob(tmpl, recipients, config, mediaPath, mediaMIME, mediaField);
              })},
             {"GetJob", OnActive(m, [](Instance& in, const string& id) { return B(in)->GetJob(id); })},
             {"GetJobWithResults",
              OnActive(m, [](Instance& in, const string& id) { return B(in)->GetJobWithResults(id); })},
             {"ListJobs", OnActive(m, [](Instance& in) { return B(in)->ListJobs(); })},
             {"PauseJob", OnActive(m, [](Instance& in, const string& id) { return B(in)->PauseJob(id); })},
             {"ResumeJob", OnActive(m, [](Instance& in, const string& id) { return B(in)->ResumeJob(id); })},
             {"CancelJob", OnActive(m, [](Instance& in, const string& id) { return B(in)->CancelJob(id); })},
             {"DeleteJob", OnActive(m, [](Instance& in, const string& id) { return B(in)->DeleteJob(id); })},
         });
}

}  // namespace vyn::facade
