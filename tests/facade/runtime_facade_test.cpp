/*
 * Tests the runtime methods that BindRuntime adds to a Registry, runtime.OpenFileDialog and
 * runtime.SaveTextFile, both driven through a platform::FileDialog. RecordingDialog implements
 * that dialog for the tests: it records the title, suggested name and filters it was offered and
 * answers with a fixed path, an empty string for a cancel, or an error. The tests check how a
 * title, filter name and patterns become dialog filters, that a chosen path gets the text written
 * to it, that a missing dialog or bad arguments fail before any dialog opens, and that App binds
 * the runtime on the dialog given in AppOptions.
 */
#include "facade/runtime.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "app.hpp"
#include "base/files.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::facade {
namespace {

// Result as comparable text: dumped JSON, or "error: " and the message.
std::string Text(const base::Result<base::Json>& r) { return r ? r->dump() : "error: " + r.error().Message(); }

// Remembers what it was asked and answers with a fixed result.
struct RecordingDialog : platform::FileDialog {
  // Every call, open or save, returns this same answer.
  explicit RecordingDialog(base::Result<std::string> answer) : answer(std::move(answer)) {}
  base::Result<std::string> OpenFile(const std::string& t, const std::vector<platform::FileFilter>& f) override {
    // Each method records under mu, so one call's fields are written together.
    std::lock_guard lk(mu);
    ++calls;
    title = t;
    filters = f;
    return answer;
  }
  base::Result<std::string> SaveFile(const std::string& t, const std::string& name,
                                     const std::vector<platform::FileFilter>& f) override {
    std::lock_guard lk(mu);
    ++calls;
    title = t;
    suggested = name;
    filters = f;
    return answer;
  }
  std::string Filters() const {
    std::string out;
    // One "[name|patterns]" per offered filter in order; the string is empty when no filter was
    // offered.
    for (const auto& f : filters) out += "[" + f.name + "|" + f.patterns + "]";
    return out;
  }

  std::mutex mu;
  base::Result<std::string> answer;
  int calls = 0;
  std::string title;
  std::string suggested;
  std::vector<platform::FileFilter> filters;
};

TEST(RuntimeFacade, OpenFileDialogPassesTheRequestedFilter) {
  struct Case {
    std::string name;
    base::Json args;
    base::Result<std::string> answer;
    std::string want;     // the call's answer
    std::string filters;  // what the dialog was offered
  };
  // A filter is offered only when patterns are given: a name alone gives none, and patterns
  // without a name use the patterns as the name, so "*.csv" gives [*.csv|*.csv]. An empty answer
  // passes back as "", and a dialog error passes back unchanged.
  std::vector<Case> cases = {
      {"one filter", {"Selecionar Imagem", "Imagens", "*.jpg;*.jpeg;*.png;*.gif;*.webp"}, std::string("/home/u/a.png"),
       R"("/home/u/a.png")", "[Imagens|*.jpg;*.jpeg;*.png;*.gif;*.webp]"},
      {"any file has no filter", {"Selecionar Arquivo", "", ""}, std::string("/home/u/notes"), R"("/home/u/notes")", ""},
      {"a name alone is no filter", {"Selecionar Arquivo", "Imagens", ""}, std::string("/x"), R"("/x")", ""},
      {"patterns without a name", {"Escolher", "", "*.csv"}, std::string("/x.csv"), R"("/x.csv")", "[*.csv|*.csv]"},
      {"cancelled", {"Selecionar Vídeo", "Vídeos", "*.mp4"}, std::string(), R"("")", "[Vídeos|*.mp4]"},
      {"the dialog's error passes", {"Selecionar Áudio", "Áudios", "*.mp3"},
       base::Error("the window closed while the dialog was open"),
       "error: the window closed while the dialog was open", "[Áudios|*.mp3]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialog = std::make_shared<RecordingDialog>(c.answer);
    Registry r;
    BindRuntime(r, dialog);
    EXPECT_EQ(Text(r.Call("runtime.OpenFileDialog", c.args)), c.want);
    // Each request opens the dialog exactly once.
    EXPECT_EQ(dialog->calls, 1);
    EXPECT_EQ(dialog->title, c.args[0].get<std::string>());
    EXPECT_EQ(dialog->Filters(), c.filters);
  }
}

TEST(RuntimeFacade, SaveTextFileWritesWhereTheUserChose) {
  testutil::TempDir tmp;
  const std::string text = "phone,name\r\n5511999998888,\"Silva, Ana\"\r\n";
  struct Case {
    std::string name;
    std::string suggested;
    base::Result<std::string> answer;
    std::string want;  // the call's answer; "<path>" stands for the chosen path
    std::string filters;
    bool written;
  };
  // The chosen path has a non-ASCII file name, so writing must keep it intact.
  std::string chosen = tmp.Join("saída.csv");
  // Filters follow the suggested name's extension: "contacts.csv" offers a .csv filter and then
  // all files, while "notes" has no extension and offers only all files.
  std::vector<Case> cases = {
      {"saved", "contacts.csv", chosen, "<path>", "[Arquivos .csv|*.csv][Todos os arquivos|*]", true},
      {"a name without a type offers any file", "notes", chosen, "<path>", "[Todos os arquivos|*]", true},
      {"cancelled writes nothing", "contacts.csv", std::string(), R"("")", "[Arquivos .csv|*.csv][Todos os arquivos|*]",
       false},
      {"the dialog's error passes", "contacts.csv", base::Error("the window was closed"),
       "error: the window was closed", "[Arquivos .csv|*.csv][Todos os arquivos|*]", false},
      {"a folder that cannot be written", "contacts.csv", tmp.Join("missing/contacts.csv"),
       "error: não foi possível salvar o arquivo: ", "[Arquivos .csv|*.csv][Todos os arquivos|*]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(chosen);
    auto dialog = std::make_shared<RecordingDialog>(c.answer);
    Registry r;
    BindRuntime(r, dialog);
    std::string got = Text(r.Call("runtime.SaveTextFile", {"Exportar contatos", c.suggested, text}));
    if (c.want == "<path>") {
      // On success the call answers with the chosen path as a JSON string.
      EXPECT_EQ(got, base::Json(chosen).dump());
    } else {
      // Only the prefix is compared, since the write failure's own message follows it.
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    }
    EXPECT_EQ(dialog->title, "Exportar contatos");
    EXPECT_EQ(dialog->suggested, c.suggested);
    EXPECT_EQ(dialog->Filters(), c.filters);
    // The file exists only when the case wrote it, and then it holds the text byte for byte, CRLF
    // line ends included.
    auto content = base::ReadFile(chosen);
    EXPECT_EQ(content.has_value(), c.written);
    if (content) {
      EXPECT_EQ(*content, text);
    }
  }
}

TEST(RuntimeFacade, RefusesWithoutWindowOrWithBadArguments) {
  Registry none;
  // Binding with no dialog still binds both methods; each fails with kNoFileDialog.
  BindRuntime(none, nullptr);
  EXPECT_EQ(Text(none.Call("runtime.OpenFileDialog", {"Selecionar Imagem", "Imagens", "*.png"})),
            std::string("error: ") + platform::kNoFileDialog);
  EXPECT_EQ(Text(none.Call("runtime.SaveTextFile", {"Exportar contatos", "contacts.csv", "phone\n"})),
            std::string("error: ") + platform::kNoFileDialog);

  auto dialog = std::make_shared<RecordingDialog>(std::string("/x"));
  Registry r;
  BindRuntime(r, dialog);
  EXPECT_EQ(Text(r.Call("runtime.OpenFileDialog", {"Selecionar Imagem"})),
            "error: runtime.OpenFileDialog: expects 3 argument(s), got 1");
  EXPECT_EQ(Text(r.Call("runtime.OpenFileDialog", {"Selecionar Imagem", nullptr, nullptr})),
            "error: runtime.OpenFileDialog: argument 2 must be a text, not null");
  // Neither bad call opened the dialog: arguments are checked first.
  EXPECT_EQ(dialog->calls, 0);
}

// The application binds the runtime beside the facades, on the same dialog the instances get.
TEST(RuntimeFacade, TheAppBindsItOnTheWindowDialog) {
  testutil::TempDir tmp;
  auto dialog = std::make_shared<RecordingDialog>(std::string("/home/u/doc.pdf"));
  AppOptions opts;
  opts.fileDialog = dialog;
  // The dialog is handed to App through AppOptions and reaches the runtime binding.
  App app("default", tmp.Path(), std::move(opts));
  EXPECT_EQ(Text(app.Methods().Call("runtime.OpenFileDialog", {"Selecionar Documento", "Documentos", "*.pdf"})),
            R"("/home/u/doc.pdf")");
  EXPECT_EQ(dialog->Filters(), "[Documentos|*.pdf]");

  // An App built without a fileDialog option binds the runtime too, but its calls fail with
  // kNoFileDialog.
  App bare("default", tmp.Join("bare"));
  EXPECT_EQ(Text(bare.Methods().Call("runtime.OpenFileDialog", {"Selecionar Documento", "Documentos", "*.pdf"})),
            std::string("error: ") + platform::kNoFileDialog);
}

}  // namespace
}  // namespace vyn::facade
