// The CRM link of one instance over a real contacts.db, queue, enrollment table and executor, with
// fakes for the CRM's HTTPS exchange, the relay, the vault and WhatsApp.
#include "crm/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "crm/errors.hpp"
#include "queue_fixture.hpp"

namespace vyn::crm {
namespace {

using namespace std::chrono_literals;
using testing::Numbered;

// Upper bound on every wait in the fakes, in Events and on the futures below. A passing run
// returns well before it, so it only turns a deadlock into a failed wait instead of a stuck test.
constexpr auto kHang = 30s;  // bounds a hang only

// Stands in for the WhatsApp session. Connection follows the atomic flag, and Identity always
// succeeds with a fixed JID and name but the mutable phone. Tests can therefore break the
// connection or the phone separately.
class FakeWhatsApp : public WhatsAppSource {
 public:
  // Flipped by tests to drive the kWhatsAppRequired paths; the service sees it only through
  // Connection().
  std::atomic<bool> connected{true};
  // Raw phone handed to the service through Identity. The failure table sets it to punctuation
  // only, which Enroll refuses with kErrWhatsAppRequired without calling the client.
  std::string phone = "+55 11 98888-1234";
  WhatsAppConnection Connection() const override { return {connected ? "connected" : "disconnected"}; }
  base::Result<WhatsAppIdentity> Identity() const override {
    return WhatsAppIdentity{"5511988881234@s.whatsapp.net", phone, "Loja"};
  }
};

// Replaces the CRM's code exchange. It counts calls, records the origin it was asked for, and
// returns either the injected failure or the canned result. Its other string arguments are
// ignored, so the code passed to Enroll never decides the outcome.
class FakeClient : public EnrollmentClient {
 public:
  std::atomic<int> calls{0};
  std::optional<base::Error> fail;
  // Canned success. The token and device id here are what the tests later look up in the vault.
  // Tenant 3 and instance name "Vendas" reappear in state and in crm:state events.
  EnrollmentResult result{"vdt_secret", "dev-1", {3, "Loja Centro"}, {7, "Vendas", "+55 11 98888-1234"}, 2};
  base::Result<EnrollmentResult> Exchange(const base::Context&, const std::string& origin, const std::string&,
                                          const DeviceInfo&, const WhatsAppIdentity&) override {
    // Counted before the failure check, so a failing exchange still counts as having contacted the
    // CRM; the failure table's contactsCRM column relies on this.
    ++calls;
    lastOrigin = origin;
    if (fail) return *fail;
    return result;
  }
  std::string lastOrigin;
};

// The relay as the service sees it: the basic operations, confirmation, unenrollment and acks.
class FakeRelay : public RelayController, public ConfirmationRemote, public RemoteUnenroller, public AckRemote {
 public:
  // Taken by each relay method and helper. cv is notified when Confirm begins, when an ack is
  // recorded and on Release.
  std::mutex mu;
  std::condition_variable cv;
  // Every Start appends, even a failing one. The relay outlives MakeService, so the size counts
  // connection attempts across service restarts.
  std::vector<std::string> starts;  // tokens
  int stops = 0;
  // Makes Start fail after the token is recorded, as a refused connection would.
  bool failStart = false;
  bool holdConfirm = false;  // Confirm waits until released
  // Set when Confirm is entered and never cleared, so WaitConfirming also returns for any later
  // call.
  bool confirmWaiting = false;
  // When set, Unenroll returns this error; the remote unenrollment test uses a name mismatch and
  // then clears it.
  std::optional<base::Error> unenrollError;
  std::vector<std::string> acked;  // "id:sent" / "id:failed"
  // Makes every Ack fail with the CRM's unavailable error and record nothing, while the send
  // itself still succeeds.
  bool failAck = false;

  base::Status Start(const base::Context&, const Enrollment&, const std::string& token) override {
    std::lock_guard lk(mu);
    starts.push_back(token);
    if (failStart) return base::Error("dial tcp: connection refused");
    return base::Ok();
  }
  base::Status Stop() override {
    std::lock_guard lk(mu);
    ++stops;
    return base::Ok();
  }
  base::Status Pause() override { return base::Ok(); }
  base::Status Resume() override { return base::Ok(); }
  // Announces that it is waiting, then blocks while holdConfirm is set or until the context is
  // done. wait_for releases mu meanwhile, so Release and the other relay methods can run. An error
  // comes back only if kHang passes.
  base::Status Confirm(const base::Context& ctx, const std::string&, const std::string&) override {
    std::unique_lock lk(mu);
    confirmWaiting = true;
    cv.notify_all();
    if (!cv.wait_for(lk, kHang, [&] { return !holdConfirm || ctx.Done(); })) return base::Error("held too long");
    return base::Ok();
  }
  base::Status Unenroll(const base::Context&, const std::string&) override {
    std::lock_guard lk(mu);
    if (unenrollError) return *unenrollError;
    return base::Ok();
  }
  // Records the client id with ":failed" when the send reported an error and ":sent" otherwise,
  // then wakes WaitAcked.
  base::Status Ack(const base::Context&, const OutboundItem& item, const std::string&, const base::Error* sendError) override {
    std::lock_guard lk(mu);
    if (failAck) return CRMError(kErrUnavailable);
    acked.push_back(item.ClientMessageID + (sendError ? ":failed" : ":sent"));
    cv.notify_all();
    return base::Ok();
  }
  void Release() {
    std::lock_guard lk(mu);
    holdConfirm = false;
    cv.notify_all();
  }
  // True once Confirm has been entered, false if kHang passes first.
  bool WaitConfirming() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kHang, [&] { return confirmWaiting; });
  }
  // Waits for at least n acks, counting sent and failed alike, because the executor sends and acks
  // after ConfirmDelivery has returned.
  bool WaitAcked(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kHang, [&] { return acked.size() >= n; });
  }
};

// Records each send as (client message id, stable id) and returns the stable id as the WhatsApp
// message id. The delivery test compares each pair against StableMessageID.
class FakeSender : public WhatsAppSender {
 public:
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> sent;  // client id, stable id
  base::Result<std::string> SendCRMItem(const base::Context&, const OutboundItem& item, const std::string& stable) override {
    std::lock_guard lk(mu);
    sent.emplace_back(item.ClientMessageID, stable);
    return stable;
  }
};

// Collects every emitted (name, payload) pair, so tests can wait for events that come after the
// call causing them has returned.
class Events {
 public:
  void Add(const std::string& name, const base::Json& payload) {
    std::lock_guard lk(mu_);
    all_.emplace_back(name, payload);
    cv_.notify_all();
  }
  // The first event named so, after the first `skip` of them, once it has come.
  std::optional<base::Json> WaitFor(const std::string& name, const std::function<bool(const base::Json&)>& match) {
    std::unique_lock lk(mu_);
    std::optional<base::Json> found;
    // Rescans the whole history at each wake, so an event added before the call also matches.
    // Returns the earliest match, or nullopt after kHang.
    cv_.wait_for(lk, kHang, [&] {
      for (auto& [n, p] : all_)
        if (n == name && match(p)) {
          found = p;
          return true;
        }
      return false;
    });
    return found;
  }
  // Does not wait, so it sees only events already added.
  size_t Count(const std::string& name) {
    std::lock_guard lk(mu_);
    return std::count_if(all_.begin(), all_.end(), [&](auto& e) { return e.first == name; });
  }
  // Drops the history, so a later Count or WaitFor ignores events from setup such as Start or
  // Enroll.
  void Clear() {
    std::lock_guard lk(mu_);
    all_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, base::Json>> all_;
};

// Builds the service over the fixture's database and queue. The fakes, vault and event log are
// members that outlive MakeService, so a test can restart the service and see what persisted.
class ServiceTest : public testing::QueueFixture {
 public:  // the table of cases arranges the fakes from lambdas
  // The fixture must be set up first: MakeService uses its db_ and queue_.
  void SetUp() override {
    QueueFixture::SetUp();
    MakeService();
  }
  // The service is shut down before the executor it was given is released.
  void TearDown() override {
    if (service_) (void)service_->Shutdown();
    service_.reset();
    executor_.reset();
  }

  // A new service over the same database, vault and relay, as after a program restart.
  void MakeService() {
    // The old service is shut down and dropped before the executor, so none of it runs against the
    // new Store and Executor.
    if (service_) (void)service_->Shutdown();
    service_.reset();
    executor_.reset();
    auto* db = db_.get();
    // The step given to Store creates the queue schema; a store test shows Init runs it only after
    // the enrollment table exists.
    store_ = std::make_shared<Store>(*db, [db](const base::Context&) { return InitQueueSchema(*db); });
    ExecutorOptions o;
    // Zero delays, plus a wait that only reports cancellation, let the executor send and retry
    // without sleeping, so deliveries finish within a test.
    o.interMessageDelay = [] { return std::chrono::nanoseconds(0); };
    o.retryDelay = [](int) { return std::chrono::nanoseconds(0); };
    o.wait = [](const base::Context& ctx, std::chrono::nanoseconds) { return ctx.Err() ? base::Status(*ctx.Err()) : base::Ok(); };
    // The executor gets raw pointers to the queue, sender and relay. Each reset of the executor
    // comes before any of them is released.
    executor_ = std::make_shared<Executor>(queue_.get(), &sender_, relay_.get(), o);
    ServiceConfig c;
    // Providers read the members at call time, so they return whatever the current test has
    // installed.
    c.StoreProvider = [this] { return store_; };
    c.Vault = vault_;
    c.Client = client_;
    c.WhatsApp = whatsapp_;
    c.RelayProvider = [this] { return relay_; };
    // Wraps the fixture-owned queue in a shared_ptr with a no-op deleter, so copies held by the
    // service never free it.
    c.QueueProvider = [this] { return std::shared_ptr<Queue>(queue_.get(), [](Queue*) {}); };
    c.ExecutorProvider = [this] { return executor_; };
    c.Emit = [this](const std::string& n, const base::Json& p) { events_.Add(n, p); };
    service_ = std::make_unique<Service>(std::move(c));
  }
  void StartService() {
    auto st = service_->Start(ctx_);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Same code and device for every enrolling test. The outcome depends only on how the fakes are
  // set.
  void Enroll() {
    auto st = service_->Enroll("VYD1-AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH", DeviceInfo{"Caixa", "linux", "1.0.0"}, {});
    ASSERT_TRUE(st) << st.error().Message();
  }
  // nullopt both when nothing is stored and when loading fails; the EXPECT marks the second case
  // as a failure.
  std::optional<Enrollment> Stored() {
    auto e = store_->LoadEnrollment(ctx_);
    EXPECT_TRUE(e) << e.error().Message();
    return e ? *e : std::nullopt;
  }

  std::shared_ptr<FakeWhatsApp> whatsapp_ = std::make_shared<FakeWhatsApp>();
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  std::shared_ptr<FakeRelay> relay_ = std::make_shared<FakeRelay>();
  std::shared_ptr<MemoryVault> vault_ = std::make_shared<MemoryVault>();
  std::shared_ptr<Store> store_;
  FakeSender sender_;
  std::shared_ptr<Executor> executor_;
  Events events_;
  std::unique_ptr<Service> service_;
};

// Without WhatsApp the state is kWhatsAppRequired with the default origin. Reconnecting WhatsApp
// alone neither enrolls nor starts the relay, because no enrollment is stored.
TEST_F(ServiceTest, FreshInstanceWaitsForWhatsAppWithTheDefaultOrigin) {
  whatsapp_->connected = false;
  StartService();
  auto s = service_->GetState();
  EXPECT_EQ(s.Status, kWhatsAppRequired);
  EXPECT_EQ(s.Origin, "https://crm.quil.example");
  whatsapp_->connected = true;
  service_->HandleWhatsAppConnected();
  EXPECT_EQ(service_->GetState().Status, kWhatsAppRequired);
  EXPECT_TRUE(relay_->starts.empty());
}

TEST_F(ServiceTest, EnrollLinksStoresTheTokenOnlyInTheVaultAndSurvivesARestart) {
  StartService();
  EXPECT_EQ(service_->GetState().Status, kCrmDisconnected);
  Enroll();
  auto s = service_->GetState();
  EXPECT_EQ(s.Status, kCrmConnected);
  ASSERT_TRUE(s.Tenant && s.Instance);
  EXPECT_EQ(s.Tenant->Name, "Loja Centro");
  // Only the last four digits of the fake's phone appear in the state.
  EXPECT_EQ(s.Instance->Phone, "*****1234");
  // The whole serialized state is searched, not only Instance.Phone, so the middle digits may
  // appear in no field.
  EXPECT_EQ(base::Json(s).dump().find("98888"), std::string::npos);
  EXPECT_EQ(vault_->Token("https://crm.quil.example", "dev-1"), "vdt_secret");
  // Concatenates the stored key columns to check that the token's prefix never reached the table;
  // the token lives only in the vault, keyed by origin and device id.
  EXPECT_EQ(Text("SELECT group_concat(origin || device_uuid) FROM crm_enrollments").find("vdt_"), std::string::npos);
  EXPECT_EQ(relay_->starts, std::vector<std::string>{"vdt_secret"});
  EXPECT_EQ(events_.Count("crm:queue"), 1u);

  auto first = Stored();
  ASSERT_TRUE(first);
  // A first save stamps EnrolledAt. The Pause below saves again and must carry that time over,
  // changing only the status.
  EXPECT_NE(first->EnrolledAt, base::SysTime{});
  ASSERT_TRUE(service_->Pause());  // a later save
  auto second = Stored();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->EnrolledAt, first->EnrolledAt);
  EXPECT_EQ(second->ConnectionStatus, kCrmPaused);

  MakeService();
  StartService();
  // A link persisted as paused connects again at the next start.
  EXPECT_EQ(service_->GetState().Status, kCrmConnected);
  // The relay fake survives the restart, so two starts are one from Enroll and one from the new
  // Start, both with the vault's token.
  EXPECT_EQ(relay_->starts.size(), 2u);
  EXPECT_EQ(relay_->starts.back(), "vdt_secret");
}

TEST_F(ServiceTest, EnrollFailuresShowTheirStateAndReturnAFixedText) {
  struct Case {
    const char* name;
    std::function<void(ServiceTest&)> arrange;
    std::string_view returned;
    std::string_view status;
    std::string_view stateError;
    bool contactsCRM;
  };
  // Each case starts from fresh fakes and a new service and arranges one fault after Start. In the
  // transport case the detail must reach neither the caller nor the state. In the vault case the
  // caller gets kErrUnavailable while the state names the credential store.
  const std::vector<Case> cases = {
      {"whatsapp off", [](ServiceTest& t) { t.whatsapp_->connected = false; }, kErrWhatsAppRequired, kWhatsAppRequired, "", false},
      {"phone is only punctuation", [](ServiceTest& t) { t.whatsapp_->phone = "+( )-"; }, kErrWhatsAppRequired, kWhatsAppRequired, "", false},
      {"transport failure is redacted",
       [](ServiceTest& t) { t.client_->fail = base::Error("dial tcp 10.0.0.5:443: secret detail"); }, kErrUnavailable, kCrmError,
       kErrUnavailable, true},
      {"bad code", [](ServiceTest& t) { t.client_->fail = CRMError(kErrInvalidCode); }, kErrInvalidCode, kCrmError, kErrInvalidCode, true},
      {"vault refuses", [](ServiceTest& t) { t.vault_->FailSave(base::Error("no secret service")); }, kErrUnavailable, kCrmError,
       kErrCredentialStoreUnavailable, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes per case keep one case's fault from leaking into the next; the relay and
    // database stay shared.
    whatsapp_ = std::make_shared<FakeWhatsApp>();
    client_ = std::make_shared<FakeClient>();
    vault_ = std::make_shared<MemoryVault>();
    MakeService();
    StartService();
    c.arrange(*this);
    auto st = service_->Enroll("VYD1-AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH", DeviceInfo{"Caixa", "linux", ""}, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.returned);
    auto s = service_->GetState();
    EXPECT_EQ(s.Status, c.status);
    EXPECT_EQ(s.Error, c.stateError);
    // The WhatsApp checks must fail before any exchange, while the others fail only after the
    // client was called.
    EXPECT_EQ(client_->calls > 0, c.contactsCRM);
    EXPECT_FALSE(Stored());
    // No failing path may leave a token in the vault or a row in the table.
    EXPECT_EQ(vault_->Size(), 0u);
  }
}

// The relay fails after the exchange and saves. The enrollment and token stay stored, and the
// state shows tenant 3 under crm_error, so the link can be retried without a new code.
TEST_F(ServiceTest, ARelayFailureDuringEnrollKeepsTheEnrollmentAndShowsWhoItIs) {
  StartService();
  relay_->failStart = true;
  auto st = service_->Enroll("VYD1-AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH", DeviceInfo{"Caixa", "linux", ""}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kErrUnavailable);
  auto s = service_->GetState();
  EXPECT_EQ(s.Status, kCrmError);
  ASSERT_TRUE(s.Tenant);
  EXPECT_EQ(s.Tenant->ID, 3);
  EXPECT_TRUE(Stored());
  EXPECT_TRUE(vault_->Token("https://crm.quil.example", "dev-1"));
}

TEST_F(ServiceTest, OriginChangesNeedConfirmationOnceEnrolled) {
  StartService();
  events_.Clear();
  // The same canonical origin, written differently, changes nothing and says nothing.
  ASSERT_TRUE(service_->SetOrigin("  https://crm.quil.example/login?x=1 "));
  EXPECT_EQ(events_.Count("crm:state"), 0u);
  // Before enrolling, a different origin is taken at once, and the following enrollment uses it.
  ASSERT_TRUE(service_->SetOrigin("https://crm.example.com"));
  EXPECT_EQ(service_->GetState().Origin, "https://crm.example.com");
  Enroll();
  EXPECT_EQ(client_->lastOrigin, "https://crm.example.com");

  // Once enrolled, the change is refused with kErrOriginChange, and a confirmation event carries
  // both canonical origins.
  auto st = service_->SetOrigin("https://other.example.com");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kErrOriginChange);
  auto asked = events_.WaitFor("crm:confirmation-required", [](auto&) { return true; });
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, (base::Json{{"oldOrigin", "https://crm.example.com"}, {"newOrigin", "https://other.example.com"}}));

  // Confirming drops the link: the row, the vault token and the tenant go, leaving a disconnected
  // state on the new origin.
  ASSERT_TRUE(service_->ConfirmOriginChange("https://other.example.com"));
  auto s = service_->GetState();
  EXPECT_EQ(s.Status, kCrmDisconnected);
  EXPECT_EQ(s.Origin, "https://other.example.com");
  EXPECT_FALSE(s.Tenant);
  EXPECT_FALSE(Stored());
  EXPECT_EQ(vault_->Size(), 0u);
}

TEST_F(ServiceTest, APausedLinkStaysPausedThroughReconnections) {
  StartService();
  Enroll();
  ASSERT_TRUE(service_->Pause());
  // Relay status reports do not override a pause, and the executor stays paused.
  service_->HandleRelayStatus(std::string(kCrmDisconnected));
  service_->HandleRelayStatus(std::string(kCrmConnected));
  EXPECT_EQ(service_->GetState().Status, kCrmPaused);
  EXPECT_TRUE(executor_->Paused());
  // A WhatsApp reconnection does not restart the relay of a paused link: still only Enroll's
  // start.
  service_->HandleWhatsAppConnected();
  EXPECT_EQ(relay_->starts.size(), 1u);
  EXPECT_EQ(service_->GetState().Status, kCrmPaused);
  // A revocation still shows.
  service_->HandleRelayStatus(std::string(kCrmRevoked));
  EXPECT_EQ(service_->GetState().Status, kCrmRevoked);
}

TEST_F(ServiceTest, ConfirmedDeliveryReachesEachCustomerOnceWithItsStableID) {
  StartService();
  Enroll();
  Ingest(Numbered("d1", 3));
  auto preview = service_->GetNextDeliveryPreview();
  ASSERT_TRUE(preview) << preview.error().Message();
  ASSERT_EQ(preview->Items.size(), 3u);
  EXPECT_EQ(preview->Instance.Phone, "*****1234");
  // Confirms exactly the previewed ids. Sending happens after ConfirmDelivery returns, so the test
  // waits for three acks and a queue event counting three sent.
  ConfirmationRequest req{"d1", {}};
  for (auto& it : preview->Items) req.ItemIDs.push_back(it.ClientMessageID);
  auto grant = service_->ConfirmDelivery(req);
  ASSERT_TRUE(grant) << grant.error().Message();
  ASSERT_TRUE(relay_->WaitAcked(3));
  EXPECT_TRUE(events_.WaitFor("crm:queue", [](const base::Json& q) { return q["sent"] == 3; }));
  // sent is written under this mutex on the sending side.
  std::lock_guard lk(sender_.mu);
  ASSERT_EQ(sender_.sent.size(), 3u);
  for (auto& [id, stable] : sender_.sent) EXPECT_EQ(stable, StableMessageID(id));
}

TEST_F(ServiceTest, ConfirmationWaitsForTheCRMWithoutHoldingTheLink) {
  StartService();
  Enroll();
  Ingest(Numbered("d1", 1));
  // The next Confirm will block inside the relay until Release.
  relay_->holdConfirm = true;
  auto pending = std::async(std::launch::async, [&] { return service_->ConfirmDelivery({"d1", {"m-0"}}); });
  ASSERT_TRUE(relay_->WaitConfirming());
  // The relay's own callbacks and the page's reads go on while the CRM has not answered.
  auto done = std::async(std::launch::async, [&] {
    service_->HandleRelayStatus(std::string(kCrmConnected));
    return service_->GetState().Status;
  });
  ASSERT_EQ(done.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(done.get(), kCrmConnected);
  relay_->Release();
  auto grant = pending.get();
  ASSERT_TRUE(grant) << grant.error().Message();
  EXPECT_TRUE(relay_->WaitAcked(1));
}

TEST_F(ServiceTest, ConfirmationIsRefusedUnlessConnected) {
  StartService();
  Enroll();
  Ingest(Numbered("d1", 1));
  ASSERT_TRUE(service_->Pause());
  // While paused, confirmation is refused with kErrExecutorPaused.
  auto r = service_->ConfirmDelivery({"d1", {"m-0"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kErrExecutorPaused);
  ASSERT_TRUE(service_->Resume());
  // An item that is not waiting: stale, shown as the fixed text.
  r = service_->ConfirmDelivery({"d1", {"m-9"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kErrUnavailable);
  // Neither refusal changed m-0, which stays received.
  EXPECT_EQ(Status("m-0"), kItemReceived);
}

TEST_F(ServiceTest, AFailedDeliveryShowsTheWholeLinkInError) {
  StartService();
  Enroll();
  Ingest(Numbered("d1", 1));
  // The send goes through but its ack fails; the state event must turn crm_error and still carry
  // the tenant and instance.
  relay_->failAck = true;
  events_.Clear();
  ASSERT_TRUE(service_->ConfirmDelivery({"d1", {"m-0"}}));
  auto err = events_.WaitFor("crm:state", [](const base::Json& s) { return s["status"] == "crm_error"; });
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["error"], kErrUnavailable);
  EXPECT_EQ((*err)["tenant"]["id"], 3);
  EXPECT_EQ((*err)["instance"]["name"], "Vendas");
}

TEST_F(ServiceTest, AReconnectionSendsWhatARestartLeftConfirmed) {
  StartService();
  Enroll();
  Ingest(Numbered("d1", 2));
  Confirm("d1", {"m-0", "m-1"});  // confirmed, never run: the program stopped
  MakeService();
  StartService();
  // After the restart, items left confirmed are sent once the relay reports connected.
  service_->HandleRelayStatus(std::string(kCrmConnected));
  ASSERT_TRUE(events_.WaitFor("crm:queue", [](const base::Json& q) { return q["sent"] == 2; }));
  EXPECT_EQ(Status("m-0"), kItemSent);
  EXPECT_EQ(Status("m-1"), kItemSent);
}

TEST_F(ServiceTest, RemoteUnenrollment) {
  StartService();
  Enroll();
  // A failed remote unenrollment shows the CRM's error in state and keeps the local enrollment.
  relay_->unenrollError = CRMError(kErrNameMismatch);
  auto st = service_->DeleteEnrollmentRemote();
  ASSERT_FALSE(st);
  auto s = service_->GetState();
  EXPECT_EQ(s.Status, kCrmError);
  EXPECT_EQ(s.Error, kErrNameMismatch);
  EXPECT_TRUE(Stored());

  relay_->unenrollError.reset();
  ASSERT_TRUE(service_->DeleteEnrollmentRemote());
  EXPECT_EQ(service_->GetState().Status, kCrmDisconnected);
  EXPECT_FALSE(Stored());
  EXPECT_EQ(vault_->Size(), 0u);
  // After a successful unenrollment there is nothing left to remove.
  auto again = service_->DeleteEnrollmentRemote();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), kErrNotEnrolled);
}

TEST_F(ServiceTest, DisconnectKeepsTheEnrollmentForTheNextConnection) {
  StartService();
  // Disconnect needs an enrollment.
  auto st = service_->Disconnect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kErrNotEnrolled);
  Enroll();
  ASSERT_TRUE(service_->Disconnect());
  EXPECT_EQ(service_->GetState().Status, kCrmDisconnected);
  EXPECT_EQ(Stored()->ConnectionStatus, kCrmDisconnected);
  // A disconnected link, unlike a paused one, reconnects when WhatsApp connects, starting the
  // relay a second time.
  service_->HandleWhatsAppConnected();
  EXPECT_EQ(service_->GetState().Status, kCrmConnected);
  EXPECT_EQ(relay_->starts.size(), 2u);
}

TEST_F(ServiceTest, SyncEntryPointsNeedAnEnrollmentAndASyncCapableRelay) {
  StartService();
  SyncMessage m;
  m.ID = "m1";
  m.ChatJID = "5511@s.whatsapp.net";
  // Sync entry points refuse before any relay check when nothing is enrolled.
  auto st = service_->QueueSyncMessage(m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kErrNotEnrolled);
  Enroll();
  // This relay offers no message sync.
  st = service_->QueueSyncBackfill({m});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kErrSyncRelayUnavailable);
}

}  // namespace
}  // namespace vyn::crm
