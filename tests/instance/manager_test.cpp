/*
 * Drives Manager over a temporary base folder. The tests cover how Startup builds the instance
 * list (from instances.json, from profile folders, or a lone default) and how names are normalised
 * and validated. They also cover how Create, Start, Stop, SetActive, Remove and Delete change the
 * list, the active name, the epochs, the files on disk and the manager:instances events. Make
 * wires a locked event recorder and a data-dir resolver rooted at the same base. Passing a name to
 * Make puts the manager in single-profile mode. Each test runs Startup and ends with Shutdown.
 */
#include "instance/manager.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "database/database.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::instance {
namespace {

class ManagerTest : public ::testing::Test {
 protected:
  // An empty single name gives the multi-instance mode with a list file; any other name gives
  // single-profile mode, as the single-mode test shows.
  std::unique_ptr<Manager> Make(const std::string& single = "") {
    std::string base = tmp_.Path();
    return std::make_unique<Manager>(
        base,
        [this](const std::string& e, const base::Json& p) {
          // The recorder and LastInstancesEvent share mu_, so a sender call from another thread
          // cannot race a read of events_.
          std::lock_guard lk(mu_);
          events_.emplace_back(e, p);
        },
        single, [base](const std::string& n) { return database::DataDirUnder(base, n); });
  }
  // The marker text lets a missing file compare unequal to any written content instead of failing
  // the read.
  std::string ConfigText() { return base::ReadFile(tmp_.Join("instances.json")).value_or("<missing>"); }
  std::vector<std::string> Names(const Manager& m) {
    std::vector<std::string> out;
    for (const auto& i : m.List()) out.push_back(i.Name);
    return out;
  }
  // Scans from the newest event backwards, so it returns the latest instances snapshot; a null
  // Json means none was sent.
  base::Json LastInstancesEvent() {
    std::lock_guard lk(mu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->first == "manager:instances") return it->second;
    return nullptr;
  }

  testutil::TempDir tmp_;
  std::mutex mu_;
  std::vector<std::pair<std::string, base::Json>> events_;
};

TEST_F(ManagerTest, FirstStartAdoptsDefaultAndWritesTheFile) {
  auto m = Make();
  m->Startup(base::Context::Background());
  auto list = m->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "default");
  EXPECT_TRUE(list[0].Active);
  EXPECT_TRUE(list[0].Running);
  EXPECT_EQ(list[0].Epoch, 1);
  // The file is printed with two-space indentation and holds only the active name and the instance
  // names; running state and epochs are not in it.
  EXPECT_EQ(ConfigText(), "{\n  \"active\": \"default\",\n  \"instances\": [\n    {\n      \"name\": \"default\"\n    }\n  ]\n}");
  auto ev = LastInstancesEvent();
  ASSERT_TRUE(ev.is_array());
  // The payload is an array of instance infos in list order with camelCase keys, including the
  // WhatsApp status and a CRM status that waits for WhatsApp.
  EXPECT_EQ(ev[0].dump(), R"({"name":"default","running":true,"active":true,"epoch":1,"waStatus":"disconnected","crmStatus":"whatsapp_required","crmOrigin":"https://crm.quil.example"})");
  m->Shutdown();
  // Shutdown stops the instances but keeps them registered, so Lookup still finds default.
  EXPECT_FALSE(m->Lookup("default")->Started());
}

TEST_F(ManagerTest, AdoptsProfileFoldersWhenThereIsNoList) {
  ASSERT_TRUE(base::MkdirAll(tmp_.Join("profiles/Sales")));
  ASSERT_TRUE(base::MkdirAll(tmp_.Join("profiles/-x")));
  ASSERT_TRUE(base::MkdirAll(tmp_.Join("profiles/beta")));
  ASSERT_TRUE(base::WriteFile(tmp_.Join("profiles/file"), ""));
  auto m = Make();
  m->Startup(base::Context::Background());
  // Folder names are lower-cased, "-x" is dropped as an invalid name and the plain file is
  // ignored; default comes first, then beta and sales.
  EXPECT_EQ(Names(*m), (std::vector<std::string>{"default", "beta", "sales"}));
  EXPECT_EQ(m->ActiveName(), "default");
  m->Shutdown();
}

TEST_F(ManagerTest, LoadsTheListAndFallsBackOnBadContent) {
  // Names are lower-cased and later duplicates and invalid names are dropped. An active name that
  // is not in the list falls back to the first entry. Unparsable JSON or wrong field types leave
  // only default.
  struct Case {
    std::string file;
    std::vector<std::string> names;
    std::string active;
  } cases[] = {
      {R"({"active":"b","instances":[{"name":"a"},{"name":"B"}]})", {"a", "b"}, "b"},
      {R"({"active":"zzz","instances":[{"name":"a"},{"name":"-bad"},{"name":"a"},{"name":"c"}]})", {"a", "c"}, "a"},
      {"not json", {"default"}, "default"},
      {R"({"active":1,"instances":{"name":"x"}})", {"default"}, "default"},
      {R"({"instances":[{"name":5},{}]})", {"default"}, "default"},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    ASSERT_TRUE(base::WriteFile(dir.Join("instances.json"), c.file));
    std::string base = dir.Path();
    // A null sender is accepted; this manager emits nothing.
    Manager m(base, nullptr, "", [base](const std::string& n) { return database::DataDirUnder(base, n); });
    m.Startup(base::Context::Background());
    EXPECT_EQ(Names(m), c.names) << c.file;
    EXPECT_EQ(m.ActiveName(), c.active) << c.file;
    m.Shutdown();
  }
}

TEST_F(ManagerTest, CreateStartStopAndActive) {
  auto m = Make();
  m->Startup(base::Context::Background());
  // Spaces are trimmed and the name lower-cased. The new instance starts at once, is not made
  // active, and takes epoch 2 because default holds 1.
  auto info = m->Create("  Sales ");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Name, "sales");
  EXPECT_TRUE(info->Running);
  EXPECT_FALSE(info->Active);
  EXPECT_EQ(info->Epoch, 2);
  EXPECT_TRUE(base::IsDir(tmp_.Join("profiles/sales")));

  // The duplicate check runs after normalisation.
  EXPECT_EQ(m->Create("SALES").error().Message(), "instância \"sales\" já existe");
  EXPECT_EQ(m->Create("-x").error().Message(),
            "invalid profile \"-x\": use only letters, numbers, hyphens and underscores");
  for (auto st : {m->SetActive("nope"), m->Start("nope"), m->Stop("nope"), m->Remove("nope"),
                  m->Delete("nope", "nope", false)}) {
    EXPECT_EQ(st.error().Message(), "unknown instance");
  }
  ASSERT_TRUE(m->SetActive("sales"));
  EXPECT_EQ(m->Active()->Name(), "sales");
  // SetActive writes the choice to instances.json at once.
  EXPECT_NE(ConfigText().find("\"active\": \"sales\""), std::string::npos);
  ASSERT_TRUE(m->Stop("sales"));
  EXPECT_FALSE(m->Lookup("sales")->Started());
  EXPECT_EQ(m->ActiveName(), "sales");  // stays active while stopped
  ASSERT_TRUE(m->Start("sales"));
  EXPECT_TRUE(m->Lookup("sales")->Started());
  m->Shutdown();
}

TEST_F(ManagerTest, CreateReportsAFailedStartInTheInfo) {
  auto m = Make();
  m->Startup(base::Context::Background());
  ASSERT_TRUE(base::MkdirAll(tmp_.Join("profiles/broken/contacts.db")));  // the database cannot open
  // A failed start does not fail Create: the instance stays registered, Running is false, and
  // Error keeps the start message, which a later Start gives again.
  auto info = m->Create("broken");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->Running);
  EXPECT_TRUE(info->Error.starts_with("open instance database: ")) << info->Error;
  EXPECT_NE(m->Lookup("broken"), nullptr);
  auto st = m->Start("broken");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), info->Error);
  m->Shutdown();
}

TEST_F(ManagerTest, RemoveKeepsDataAndReRegistersWithANewEpoch) {
  auto m = Make();
  m->Startup(base::Context::Background());
  ASSERT_TRUE(m->Create("sales"));
  ASSERT_TRUE(m->SetActive("sales"));
  // Remove unregisters the instance but leaves its profile folder, and the active name moves back
  // to default.
  ASSERT_TRUE(m->Remove("sales"));
  EXPECT_EQ(m->ActiveName(), "default");
  EXPECT_TRUE(base::Exists(tmp_.Join("profiles/sales/contacts.db")));
  // Removing the last remaining instance is refused.
  EXPECT_EQ(m->Remove("default").error().Message(), "não é possível remover a última instância");
  auto again = m->Create("sales");
  ASSERT_TRUE(again);
  // Epochs keep counting up instead of reusing the removed 2: default has 1, the first sales had
  // 2, and this one gets 3.
  EXPECT_EQ(again->Epoch, 3);
  m->Shutdown();
}

TEST_F(ManagerTest, DeleteConfirmsAndPurges) {
  auto m = Make();
  m->Startup(base::Context::Background());
  ASSERT_TRUE(m->Create("sales"));
  // The confirmation must equal the name after trimming and case folding; a prefix or an empty
  // text is refused.
  EXPECT_EQ(m->Delete("sales", "sale", false).error().Message(),
            "digite o nome exato da instância para confirmar a exclusão");
  EXPECT_EQ(m->Delete("sales", "", false).error().Message(),
            "digite o nome exato da instância para confirmar a exclusão");
  ASSERT_TRUE(m->Stop("sales"));
  ASSERT_TRUE(m->Delete("sales", "  SALES ", false));  // started again to end its links, then erased
  EXPECT_FALSE(base::Exists(tmp_.Join("profiles/sales")));
  EXPECT_EQ(Names(*m), std::vector<std::string>{"default"});
  m->Shutdown();
}

TEST_F(ManagerTest, DeletingDefaultKeepsTheSharedEntries) {
  auto m = Make();
  m->Startup(base::Context::Background());
  ASSERT_TRUE(m->Create("sales"));
  ASSERT_TRUE(base::MkdirAll(tmp_.Join("media-cache/avatars")));
  ASSERT_TRUE(base::WriteFile(tmp_.Join("chats.db"), "x"));
  // Default's data lives at the base root next to shared entries. Deleting it erases its database,
  // chats.db and media-cache, but keeps the list file, the lock and other profiles, and sales
  // becomes active.
  ASSERT_TRUE(m->Delete("default", "default", false));
  EXPECT_TRUE(base::Exists(tmp_.Join("instances.json")));
  EXPECT_TRUE(base::Exists(tmp_.Join(".lock")));
  EXPECT_TRUE(base::Exists(tmp_.Join("profiles/sales/contacts.db")));
  EXPECT_FALSE(base::Exists(tmp_.Join("contacts.db")));
  EXPECT_FALSE(base::Exists(tmp_.Join("chats.db")));
  EXPECT_FALSE(base::Exists(tmp_.Join("media-cache")));
  EXPECT_EQ(Names(*m), std::vector<std::string>{"sales"});
  EXPECT_EQ(m->ActiveName(), "sales");
  m->Shutdown();
}

TEST_F(ManagerTest, DeletingTheOnlyInstanceLeavesAFreshDefault) {
  auto m = Make();
  m->Startup(base::Context::Background());
  // A fresh default is created and started in its place with the next epoch, 2.
  ASSERT_TRUE(m->Delete("default", "DEFAULT", false));
  auto list = m->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "default");
  EXPECT_TRUE(list[0].Running);
  EXPECT_TRUE(list[0].Active);
  EXPECT_EQ(list[0].Epoch, 2);
  m->Shutdown();
}

TEST_F(ManagerTest, SingleModeHoldsOneInstanceAndNeverWritesTheList) {
  auto m = Make("sales");
  // Single mode already reports the profile as active before Startup.
  EXPECT_TRUE(m->Single());
  EXPECT_EQ(m->ActiveName(), "sales");
  m->Startup(base::Context::Background());
  EXPECT_EQ(Names(*m), std::vector<std::string>{"sales"});
  EXPECT_EQ(m->Create("x").error().Message(), "modo de perfil único não permite criar instâncias");
  EXPECT_EQ(m->Delete("sales", "sales", false).error().Message(),
            "modo de perfil único não permite excluir instâncias");
  ASSERT_TRUE(m->SetActive("sales"));
  // No list file is written in single mode, not even by SetActive.
  EXPECT_FALSE(base::Exists(tmp_.Join("instances.json")));
  m->Shutdown();
}

TEST_F(ManagerTest, MediaStoresPutTheActiveFirst) {
  auto m = Make();
  m->Startup(base::Context::Background());
  ASSERT_TRUE(m->Create("a"));
  ASSERT_TRUE(m->Create("b"));
  ASSERT_TRUE(m->SetActive("a"));
  std::vector<std::string> names;
  for (const auto& in : m->MediaStores()) names.push_back(in->Name());
  // The active instance comes first, and the rest keep list order.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "default", "b"}));
  m->Shutdown();
}

TEST_F(ManagerTest, FailedPersistKeepsThePreviousFile) {
  auto m = Make();
  m->Startup(base::Context::Background());
  std::string before = ConfigText();
  // Create still succeeds when the list cannot be saved, and the file on disk keeps its earlier
  // content.
  ASSERT_TRUE(base::MkdirAll(tmp_.Join("instances.json.tmp")));  // blocks the next write
  ASSERT_TRUE(m->Create("sales"));
  EXPECT_EQ(ConfigText(), before);
  m->Shutdown();
}

}  // namespace
}  // namespace vyn::instance
