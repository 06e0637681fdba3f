#pragma once
// A manager with the default instance started and every facade bound, for the facades' tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../whatsapp/fake_client.hpp"
#include "facade/facade.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::facade::testing {

// A call's answer as text: its JSON, or "error: " and the message.
inline std::string Text(const base::Result<base::Json>& r) {
  return r ? r->dump() : "error: " + r.error().Message();
}

class BoundManager : public ::testing::Test {
 protected:
  // facade: "bulk.Service", "contacts.Service"…; Call prefixes the method with it.
  explicit BoundManager(std::string facade) : facade_(std::move(facade)) {}

  void SetUp() override {
    manager_ = std::make_unique<instance::Manager>(tmp_.Join("default"), emits_.Fn(), "",
                                                   [this](const std::string& n) { return tmp_.Join(n); });
    BindAll(r_, *manager_);
    manager_->Startup(base::Context::Background());
  }
  void TearDown() override { manager_->Shutdown(); }

  base::Result<base::Json> Call(const std::string& method, base::Json args = base::Json::array()) {
    return r_.Call(facade_ + "." + method, args);
  }

  std::string facade_;
  testutil::TempDir tmp_;
  whatsapp::testing::Emits emits_;
  std::unique_ptr<instance::Manager> manager_;
  Registry r_;
};

}  // namespace vyn::facade::testing
