/*
 * Checks when a model slot keeps its model, replaces it or lets it go. ensure_loaded compares the
 * path text with the one held: the same text gives 0.0 and leaves the model alone, another text
 * gives a time above zero after a load, or an error and an empty slot. Each test has its own slot,
 * but the model files lie in one folder shared by the suite, so tests that add files there need
 * names of their own.
 */
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "generation_fixtures.h"
#include "model_slot.h"

namespace voicellm {
namespace {

using testing::ChatTemplate;
using testing::ModelFolder;
using testing::TestModelOptions;

class ModelSlotTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The two models made here are only read by the tests; a test that
  // deletes a file works on a copy.
  static void SetUpTestSuite() {
    testing::init_quiet_llama();
    folder_ = std::make_unique<ModelFolder>();
    model_a_ = folder_->model("a.gguf");
    TestModelOptions no_template;
    no_template.chat_template = ChatTemplate::none;
    model_b_ = folder_->model("b.gguf", no_template);
  }
  // Releases the folder as the suite ends rather than during the destruction of statics at program
  // exit.
  static void TearDownTestSuite() { folder_.reset(); }

  static std::unique_ptr<ModelFolder> folder_;
  static std::string model_a_;
  static std::string model_b_;
};

std::unique_ptr<ModelFolder> ModelSlotTest::folder_;
std::string ModelSlotTest::model_a_;
std::string ModelSlotTest::model_b_;

TEST_F(ModelSlotTest, KeepsTheModelForTheSameTextWithoutLookingAtTheDisk) {
  const std::string copy = folder_->path("copy.gguf");
  std::filesystem::copy_file(model_a_, copy);
  ModelSlot slot;
  const Outcome<double> first = ensure_loaded(slot, copy);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_GT(first.value(), 0.0);
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->path, copy);
  // A fresh load starts with kv8 set, no context and an empty cached prefix. Later tests clear kv8
  // to tell a new load from a kept one.
  EXPECT_TRUE(slot->kv8);
  EXPECT_FALSE(slot->context);
  EXPECT_TRUE(slot->cached_prefix.empty());
  const llama_model* loaded = slot->model.get();

  // With the file gone, the next call can only succeed if it goes by the path text alone.
  std::filesystem::remove(copy);
  const Outcome<double> again = ensure_loaded(slot, copy);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value(), 0.0);
  EXPECT_EQ(slot->model.get(), loaded);
}

TEST_F(ModelSlotTest, ReloadsWhenTheTextDiffersForTheSameFile) {
  ModelSlot slot;
  ASSERT_TRUE(ensure_loaded(slot, model_a_).ok());
  // Serves as a mark: it stays false if the model is kept and is true again after a load.
  slot->kv8 = false;

  const std::filesystem::path a(model_a_);
  // Gives a path such as "dir/./a.gguf", which names the same file with different text.
  const std::string dotted = (a.parent_path() / "." / a.filename()).string();
  const Outcome<double> reload = ensure_loaded(slot, dotted);
  ASSERT_TRUE(reload.ok()) << reload.error();
  EXPECT_GT(reload.value(), 0.0);
  EXPECT_EQ(slot->path, dotted);
  EXPECT_TRUE(slot->kv8);
}

TEST_F(ModelSlotTest, GoingToAnotherModelAndBackLoadsAgain) {
  ModelSlot slot;
  ASSERT_TRUE(ensure_loaded(slot, model_a_).ok());
  slot->kv8 = false;
  // The slot holds one model, so loading B gives up A, and going back costs a full load again.
  ASSERT_TRUE(ensure_loaded(slot, model_b_).ok());
  EXPECT_EQ(slot->path, model_b_);
  const Outcome<double> back = ensure_loaded(slot, model_a_);
  ASSERT_TRUE(back.ok());
  EXPECT_GT(back.value(), 0.0);
  EXPECT_TRUE(slot->kv8);
}

TEST_F(ModelSlotTest, UnusablePathsAreNotFoundAndReleaseTheHeldModel) {
  const std::string dangling = folder_->path("dangling.gguf");
  std::filesystem::create_symlink(folder_->path("nowhere.gguf"), dangling);
  // The explicit length keeps the NUL and the "x" after it; a plain literal would end at the NUL.
  const std::string with_nul = model_a_ + std::string("\0x", 2);
  const std::string texts[] = {
      folder_->path(""),              // the folder itself
      folder_->path("missing.gguf"),  //
      dangling,                       //
      "",                             //
      with_nul,                       // names model A up to the NUL
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ModelSlot slot;
    // A model is held first, so that the empty slot at the end shows that the failed call released
    // it.
    ASSERT_TRUE(ensure_loaded(slot, model_a_).ok());
    const Outcome<double> result = ensure_loaded(slot, text);
    ASSERT_FALSE(result.ok());
    // The message repeats the text in full, including what follows a NUL.
    EXPECT_EQ(result.error(), "model not found: " + text);
    EXPECT_FALSE(slot);
  }
}

TEST_F(ModelSlotTest, SymbolicLinkToAModelLoads) {
  const std::string link = folder_->path("link.gguf");
  std::filesystem::create_symlink(model_a_, link);
  ModelSlot slot;
  const Outcome<double> result = ensure_loaded(slot, link);
  ASSERT_TRUE(result.ok()) << result.error();
  // The slot records the link's own path, not that of its target, so asking for the target
  // afterwards would be a different text.
  EXPECT_EQ(slot->path, link);
}

TEST_F(ModelSlotTest, FileThatIsNotAModelCannotBeLoaded) {
  const std::string text_file = folder_->path("notes.gguf");
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the load reads it.
  std::ofstream(text_file) << "not a model\n";
  ModelSlot slot;
  // Here the new path does exist and only the load fails, and still the old model is not kept.
  ASSERT_TRUE(ensure_loaded(slot, model_a_).ok());
  const Outcome<double> result = ensure_loaded(slot, text_file);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "could not load the model: null result from llama cpp");
  EXPECT_FALSE(slot);
}

TEST_F(ModelSlotTest, ChatTemplateOnlyWhenPresentAndValidUtf8) {
  // The byte C3 opens a two-byte character and "(" cannot continue it, so the last template is not
  // UTF-8. Such a template counts as absent, and the model still loads.
  const struct {
    const char* name;
    ChatTemplate kind;
    std::string custom;
    bool present;
  } cases[] = {
      {"chatml", ChatTemplate::chatml, "", true},
      {"none", ChatTemplate::none, "", false},
      {"custom-utf8", ChatTemplate::custom, "{{ messages }} \xC3\xA9", true},
      {"custom-bad-utf8", ChatTemplate::custom, "{{ messages }} \xC3(", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestModelOptions options;
    options.chat_template = c.kind;
    options.custom_template = c.custom;
    ModelSlot slot;
    ASSERT_TRUE(ensure_loaded(slot, folder_->model(std::string(c.name) + ".gguf", options)).ok());
    ASSERT_EQ(slot->chat_template.has_value(), c.present);
    if (c.kind == ChatTemplate::custom && c.present) {
      EXPECT_EQ(*slot->chat_template, c.custom);
    }
  }
}

TEST_F(ModelSlotTest, DropReleasesAndEmptiesTheSlot) {
  ModelSlot slot;
  // Dropping from an empty slot is allowed and leaves it empty.
  drop_loaded_model(slot);
  EXPECT_FALSE(slot);
  ASSERT_TRUE(ensure_loaded(slot, model_a_).ok());
  drop_loaded_model(slot);
  EXPECT_FALSE(slot);
}

}  // namespace
}  // namespace voicellm
