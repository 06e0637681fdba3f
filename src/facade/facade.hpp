#pragma once
// The facades the page calls: each binds its methods into the registry. The whatsapp, contacts,
// bulk and crm facades forward every call to the same operation of the active instance's
// service; the manager facade is the instance manager itself.
#include <memory>

#include "facade/registry.hpp"
#include "instance/manager.hpp"

namespace vyn::facade {

// The error of a forwarded call while no instance is registered (before start-up).
inline constexpr std::string_view kNoInstance = "no instance is registered";

// Binds every facade in the page's order: whatsapp, contacts, bulk, crm, manager; then search.
void BindAll(Registry& r, instance::Manager& m);

// "whatsapp.Service.*": every operation the active instance's WhatsApp service offers.
void BindWhatsApp(Registry& r, instance::Manager& m);

// "contacts.Service.*": every contact book operation of the active instance (CreateContact …
// ImportCSV, ExportCSV).
void BindContacts(Registry& r, instance::Manager& m);

// "bulk.Service.*": CreateJob, GetJob, GetJobWithResults, ListJobs, PauseJob, ResumeJob, CancelJob,
// DeleteJob of the active instance's bulk campaigns.
void BindBulk(Registry& r, instance::Manager& m);
void BindCRM(Registry& r, instance::Manager& m);

// "search.Service.*": SearchMessages (text, filters, limit, cursor) over every running instance;
// bound after the five facades.
void BindSearch(Registry& r, instance::Manager& m);

// "manager.Service.*": List, ActiveName, SingleMode, SetActive, Create, Start, Stop, Remove, Delete.
void BindManager(Registry& r, instance::Manager& m);

// The instance a forwarded call goes to: the active one (the first registered when the active
// name is unknown). Fails with kNoInstance when none is registered.
base::Result<std::shared_ptr<instance::Instance>> ActiveInstance(const instance::Manager& m);

namespace detail {
template <typename F>
struct ForwardSignature : ForwardSignature<decltype(&F::operator())> {};
template <typename C, typename R, typename... A>
struct ForwardSignature<R (C::*)(instance::Instance&, A...) const> {
  using Args = std::tuple<std::decay_t<A>...>;
};
}  // namespace detail

// A handler that resolves the active instance when called, then runs f(instance, args…). The
// instance is kept for the whole call, even if another becomes active meanwhile. For example:
//   {"SendText", OnActive(m, [](instance::Instance& in, std::string jid, std::string text,
//                              std::string reply) { return in.WA()->SendText(jid, text, reply); })}
template <typename F>
Handler OnActive(instance::Manager& m, F f) {
  return [&m, f = std::move(f)](const base::Json& args) -> base::Result<base::Json> {
    using Args = typename detail::ForwardSignature<F>::Args;
    constexpr size_t n = std::tuple_size_v<Args>;
    VYN_TRY(detail::CheckCount(args, n));
    Args decoded;
    VYN_TRY(detail::DecodeArgs(args, decoded, 0, std::make_index_sequence<n>{}));
    auto inst = ActiveInstance(m);
    if (!inst) return inst.error();
    auto call = [&](auto&&... a) { return f(**inst, std::forward<decltype(a)>(a)...); };
    using R = decltype(std::apply(call, std::move(decoded)));
    if constexpr (std::is_void_v<R>) {
      std::apply(call, std::move(decoded));
      return base::Json(nullptr);
    } else {
      return detail::Answer(std::apply(call, std::move(decoded)));
    }
  };
}

}  // namespace vyn::facade
