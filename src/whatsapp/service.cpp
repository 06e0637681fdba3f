/*
 * Builds the WhatsApp service from one Shared state and the parts that work on it: account,
 * intake, sender, session and a media adapter, each holding references to what was built before
 * it. Incoming events flow from the session into the intake's handler, while sends go through the
 * Sender, which records them through the same intake. Wiring setters only hand their callbacks and
 * links to the Shared wiring, which Start activates at startup. Shutdown closes the session before
 * the chat database, and destruction stops the client's tasks before any part goes away.
 */
#include "whatsapp/service.hpp"

#include "base/log.hpp"
#include "whatsapp/account.hpp"
#include "whatsapp/intake.hpp"
#include "whatsapp/sender.hpp"
#include "whatsapp/service_shared.hpp"
#include "whatsapp/session.hpp"

namespace vyn::whatsapp {

// ConnectionStatus and DeviceIdentity convert to and from JSON field by field through the base
// helpers.
void to_json(base::Json& j, const ConnectionStatus& s) { base::WriteFields(j, s); }
void from_json(const base::Json& j, ConnectionStatus& s) { base::ReadFields(j, s); }
void to_json(base::Json& j, const DeviceIdentity& d) { base::WriteFields(j, d); }
void from_json(const base::Json& j, DeviceIdentity& d) { base::ReadFields(j, d); }

// The media pipeline's view of the service.
class Service::Media final : public MediaServiceLink {
 public:
  // Holds references only; the Service owns the shared state and the intake it points to.
  Media(Shared& s, whatsapp::Intake& intake) : s_(s), intake_(intake) {}

  std::optional<Message> StoredMessage(std::string_view chatJID, std::string_view messageID) override {
    return s_.chats->GetMessage(chatJID, messageID);
  }
  std::optional<Message> CRMSyncMessage(const Message& message) override {
    return s_.chats->PrepareCRMSyncMessage(message);
  }
  void ApplyMediaUpdate(std::string_view chatJID, std::string_view messageID, const MediaUpdate& update) override {
    // A refresh is emitted only when the store returns the updated message, so an update for an
    // unknown message changes nothing and emits nothing.
    if (auto m = s_.chats->UpdateMessageMedia(chatJID, messageID, update)) intake_.EmitMediaRefresh(*m);
  }
  base::Status DownloadToFile(const base::Context& ctx, wa::DownloadFile& file, const Descriptor& descriptor) override {
    // Current takes whatever client the slot holds instead of requiring a connection; an empty
    // slot fails with "whatsapp session unavailable".
    ClientSlot::Ref client = s_.client.Current();
    if (!client) return base::Error("whatsapp session unavailable");
    std::string_view mediaType;
    // The same four kinds as the sender's media table map to their download categories; any other
    // kind is refused.
    if (descriptor.Kind == "image") mediaType = wa::kMediaImage;
    else if (descriptor.Kind == "video") mediaType = wa::kMediaVideo;
    else if (descriptor.Kind == "audio") mediaType = wa::kMediaAudio;
    else if (descriptor.Kind == "document") mediaType = wa::kMediaDocument;
    else return base::Error("unsupported media kind");
    wa::DownloadRequest req{.DirectPath = descriptor.DirectPath,
                            .FileEncSHA256 = descriptor.FileEncSHA256,
                            .FileSHA256 = descriptor.FileSHA256,
                            .MediaKey = descriptor.MediaKey,
                            .FileLength = 0,
                            .MediaType = std::string(mediaType)};
    return client->DownloadToFile(ctx, req, file);
  }

 private:
  Shared& s_;
  whatsapp::Intake& intake_;
};

// Each part gets references to the ones built before it: account to shared, intake to both, sender
// to intake. The session's events go to the intake's handler through a captured raw pointer.
Service::Service(std::string dataDir, media::Cache cache, ServiceOptions opts)
    : shared_(std::make_unique<Shared>(std::move(dataDir), std::move(cache), std::move(opts))),
      account_(std::make_unique<whatsapp::Account>(*shared_)),
      intake_(std::make_unique<whatsapp::Intake>(*shared_, *account_)),
      sender_(std::make_unique<whatsapp::Sender>(*shared_, *intake_)),
      session_(std::make_unique<whatsapp::Session>(
          *shared_, [intake = intake_.get()](const wa::Event& e) { return intake->EventHandler(e); })),
      media_(std::make_unique<Media>(*shared_, *intake_)) {}

Service::~Service() {
  // The connection's tasks and the client's event threads call into the parts: both end first.
  shared_->client.StopTasks();
  // Take removes the client from the slot and Drop disposes of it, after StopTasks so no task can
  // pick it up again.
  shared_->client.Drop(shared_->client.Take());
}

std::unique_ptr<Service> NewService(const std::string& dataDir, media::Cache cache, ServiceOptions opts) {
  return std::make_unique<Service>(dataDir, std::move(cache), std::move(opts));
}

// ---- Wiring ----

void Service::SetEmitter(EmitFn fn) { shared_->wiring.SetEmitter(std::move(fn)); }
void Service::SetNotifier(std::shared_ptr<notify::Notifier> n) { shared_->wiring.SetNotifier(std::move(n)); }
void Service::SetMediaPipeline(std::shared_ptr<MediaPipelineLink> pipeline) {
  shared_->wiring.SetMediaPipeline(std::move(pipeline));
}
void Service::SetFileDialog(std::shared_ptr<platform::FileDialog> dialog) {
  shared_->wiring.SetFileDialog(std::move(dialog));
}
void Service::SetConnectionObserver(ConnectionObserver fn) { shared_->wiring.SetConnectionObserver(std::move(fn)); }
void Service::SetMessageObserver(MessageObserver fn) { shared_->wiring.SetMessageObserver(std::move(fn)); }

void Service::OnStartup(const base::Context& ctx, EmitFn runtimeEmit) {
  shared_->wiring.Start(ctx, std::move(runtimeEmit));
}

void Service::OnShutdown(const base::Context&) {
  // The session closes first so nothing writes into the chat database after it closes; a close
  // failure is only logged.
  session_->Close();
  if (shared_->chatDB) {
    if (auto st = shared_->chatDB->Close(); !st) base::Logf("[SERVICE] close chat DB: {}", st.error().Message());
  }
}

const std::shared_ptr<ChatDB>& Service::ChatDatabase() const { return shared_->chatDB; }

// ---- Parts and stores ----

whatsapp::Session& Service::Session() { return *session_; }
const whatsapp::Session& Service::Session() const { return *session_; }
whatsapp::Sender& Service::Sending() { return *sender_; }
whatsapp::Account& Service::Account() { return *account_; }
whatsapp::Intake& Service::Intake() { return *intake_; }
MediaServiceLink& Service::MediaLink() { return *media_; }
ChatStore& Service::StoredChats() { return *shared_->chats; }
StatusStore& Service::StoredStatuses() { return shared_->statuses; }

// ---- Media and files ----

const std::vector<platform::FileFilter>& AttachmentFilters() {
  // Built once on first use; C++ makes the initialization of a function-local static thread-safe.
  // "All Files" stays last as the catch-all.
  static const std::vector<platform::FileFilter> filters = {
      {"Images", "*.jpg;*.jpeg;*.png;*.gif;*.webp"},
      {"Videos", "*.mp4;*.mkv;*.avi;*.webm"},
      {"Audio", "*.mp3;*.ogg;*.wav;*.m4a"},
      {"Documents", "*.pdf;*.doc;*.docx;*.xls;*.xlsx;*.txt;*.zip"},
      {"All Files", "*"},
  };
  return filters;
}

base::Result<std::string> Service::OpenFileDialog(const std::string& title) {
  std::shared_ptr<platform::FileDialog> dialog = shared_->wiring.FileDialog();
  // Without a dialog the call fails with kNoFileDialog instead of blocking.
  if (!dialog) return base::Error(platform::kNoFileDialog);
  return dialog->OpenFile(title, AttachmentFilters());
}

base::Result<std::string> Service::DownloadMedia(const std::string& messageID, const std::string& chatJID) {
  // The pipeline's cache is tried first by chat and message. On a miss the pipeline is woken so it
  // fetches the file, and the call still returns at once.
  if (std::shared_ptr<MediaPipelineLink> pipeline = shared_->wiring.Pipeline()) {
    if (auto path = pipeline->CachedPath(chatJID, messageID)) return *path;
    pipeline->Wake();
  }
  // An empty path from the media cache means a miss; the caller gets kMediaNotCached and may ask
  // again once the woken pipeline has fetched the file.
  if (std::string path = shared_->mediaCache.Get(messageID); !path.empty()) return path;
  return base::Error(kMediaNotCached);
}

}  // namespace vyn::whatsapp
