#pragma once
// A WhatsApp link for the sender tests: answers number queries from a table of accounts, records
// uploads and sends, and fails on demand.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crm/sender.hpp"

namespace vyn::crm::sendertest {

class FakeLink : public CRMWhatsAppLink {
 public:
  struct UploadCall {
    std::string data, label;
  };
  struct SendCall {
    wa::JID to;
    wa::MessageContent message;
    std::string id;
  };

  // An account for the number "+<digits>": the answer carries the query, the JID and the phone JID.
  void AddAccount(const std::string& digits) {
    wa::IsOnWhatsAppResponse r;
    r.Query = "+" + digits;
    r.IsIn = true;
    r.JID = wa::JID(digits, std::string(wa::kUserServer));
    r.PhoneJID = r.JID;
    answers[r.Query] = r;
  }

  base::Result<std::vector<wa::IsOnWhatsAppResponse>> IsOnWhatsApp(const base::Context&,
                                                                   const std::vector<std::string>& phones) override {
    queries.push_back(phones);
    if (queryError) return *queryError;
    std::vector<wa::IsOnWhatsAppResponse> out;
    for (const auto& p : phones) {
      if (auto it = answers.find(p); it != answers.end()) {
        out.push_back(it->second);
      } else {
        wa::IsOnWhatsAppResponse r;
        r.Query = p;
        out.push_back(r);
      }
    }
    return out;
  }
  base::Result<wa::UploadResponse> Upload(const base::Context&, std::string_view data, std::string_view label) override {
    uploads.push_back({std::string(data), std::string(label)});
    if (uploadError) return *uploadError;
    wa::UploadResponse r;
    r.URL = "https://mmg.example/enc";
    r.DirectPath = "/v/t62/enc";
    r.MediaKey = std::string(32, 'k');
    r.FileEncSHA256 = std::string(32, 'e');
    r.FileSHA256 = std::string(32, 's');
    r.FileLength = data.size() + 10;  // the encrypted length; the message must carry the plain one
    return r;
  }
  base::Result<wa::SendResponse> SendMessage(const base::Context&, const wa::JID& to, const wa::MessageContent& m,
                                             const wa::SendExtra& extra) override {
    sent.push_back({to, m, extra.ID});
    if (sendError) return *sendError;
    return wa::SendResponse{extra.ID, 1700000000};
  }

  std::map<std::string, wa::IsOnWhatsAppResponse> answers;  // by query
  std::optional<base::Error> queryError, uploadError, sendError;
  std::vector<std::vector<std::string>> queries;
  std::vector<UploadCall> uploads;
  std::vector<SendCall> sent;
};

}  // namespace vyn::crm::sendertest
