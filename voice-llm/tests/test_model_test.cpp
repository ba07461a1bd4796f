// The generated test models, checked through llama.cpp itself: they load, carry the chat
// template asked for, tokenize the ChatML control tokens, and answer with the planted text.
#include "fixtures/test_model.h"

#include <gtest/gtest.h>
#include <llama-cpp.h>
#include <llama.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace voicellm::testing {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder for model files, while the llama.cpp backend is started once for
// the whole suite. Models, contexts and samplers are held by owning pointers local to the tests,
// so they are freed before the suite frees the backend.
class TestModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The empty callback drops llama.cpp's log output, which would otherwise bury the test
    // results.
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_backend_init();
  }
  static void TearDownTestSuite() { llama_backend_free(); }

  void SetUp() override {
    // A folder of the test's own, whoever else runs it at the same time (a
    // pid is unique only within its pid namespace).
    std::string pattern = (fs::temp_directory_path() / "voicellm-test-model-XXXXXX").string();
    // mkdtemp replaces the X letters in place, so it needs the string's writable buffer. The
    // folder is stored only after success, and an empty dir_ tells TearDown that there is nothing
    // to remove.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Writes a model and loads it; fails the test when either step does.
  llama_model_ptr make(const TestModelOptions& options, const std::string& name = "m.gguf") {
    const std::string path = (dir_ / name).string();
    const auto error = write_test_model(path, options);
    EXPECT_EQ(error, std::nullopt);
    llama_model_ptr model(llama_model_load_from_file(path.c_str(), llama_model_default_params()));
    EXPECT_NE(model, nullptr);
    return model;
  }

  fs::path dir_;
};

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text, bool special) {
  // A negative count from llama_tokenize, its sign that the buffer is too small, becomes an empty
  // list rather than a huge size.
  std::vector<llama_token> tokens(text.size() + 8);
  const int n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()),
                               tokens.data(), static_cast<int32_t>(tokens.size()),
                               /*add_special=*/false, special);
  tokens.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return tokens;
}

std::string piece(const llama_vocab* vocab, llama_token token) {
  char buf[64];
  // With special off, a control token gives empty text, so it would leave no trace in the
  // generated string. A negative result also becomes an empty string.
  const int n = llama_token_to_piece(vocab, token, buf, sizeof buf, 0, /*special=*/false);
  return std::string(buf, n < 0 ? 0 : static_cast<size_t>(n));
}

struct Generated {
  std::string text;
  bool ended = false;  // stopped on an end-of-generation token, not the budget
};

// Context parameters on one thread: the models are tiny, and several threads
// spend their time waiting on each other when the machine is busy.
llama_context_params one_thread_params() {
  llama_context_params params = llama_context_default_params();
  params.n_threads = 1;
  params.n_threads_batch = 1;
  return params;
}

// Decodes the ChatML prompt with an 8-bit KV cache and samples up to `budget` tokens.
Generated generate(llama_model* model, const std::string& user, int budget,
                   llama_sampler* sampler) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  std::vector<llama_token> prompt;
  // The helper above tokenizes without adding special tokens, so the beginning token is put in by
  // hand, and only when the model's vocabulary asks for it.
  if (llama_vocab_get_add_bos(vocab)) {
    prompt.push_back(llama_vocab_bos(vocab));
  }
  for (const auto& t : tokenize(vocab, "<|im_start|>user\n" + user +
                                           "<|im_end|>\n<|im_start|>assistant\n",
                                /*special=*/true)) {
    prompt.push_back(t);
  }

  llama_context_params params = one_thread_params();
  // The whole prompt is decoded in one call, so it must fit in a batch of 512 tokens, and prompt
  // and answer together must fit in the context of 512.
  params.n_ctx = 512;
  params.n_batch = 512;
  params.n_ubatch = 512;
  params.type_k = GGML_TYPE_Q8_0;
  params.type_v = GGML_TYPE_Q8_0;
  llama_context_ptr ctx(llama_init_from_model(model, params));
  EXPECT_NE(ctx, nullptr);
  // The EXPECT above records the failure but does not stop the function, so this return keeps a
  // null context from reaching llama_decode.
  if (!ctx) {
    return {};
  }
  Generated out;
  llama_batch batch = llama_batch_get_one(prompt.data(), static_cast<int32_t>(prompt.size()));
  for (int i = 0; i < budget; ++i) {
    if (llama_decode(ctx.get(), batch) != 0) {
      ADD_FAILURE() << "decode failed";
      return out;
    }
    // Index -1 takes the logits of the last token decoded. After the prompt that is its closing
    // newline, and afterwards the token sampled just before.
    llama_token token = llama_sampler_sample(sampler, ctx.get(), -1);
    // The end check comes before the text is extended, so the ending token is never part of the
    // text. If the budget runs out first, ended keeps its false value.
    if (llama_vocab_is_eog(vocab, token)) {
      out.ended = true;
      return out;
    }
    out.text += piece(vocab, token);
    batch = llama_batch_get_one(&token, 1);
  }
  return out;
}

Generated generate_greedy(llama_model* model, const std::string& user, int budget) {
  // Greedy sampling takes the highest logit and uses no random numbers, so the expected text can
  // be compared exactly.
  llama_sampler_ptr greedy(llama_sampler_init_greedy());
  return generate(model, user, budget, greedy.get());
}

TEST_F(TestModel, LoadsWithTheTrainingLengthAndTemplateAskedFor) {
  struct Case {
    ChatTemplate kind;
    uint32_t training_length;
    // A model without a template is expected to give a null pointer, which the check below turns
    // into nullopt, so that it differs from an empty template.
    std::optional<std::string> template_seen;  // what llama.cpp hands back
  };
  const std::string chatml = chat_template_text(ChatTemplate::chatml);
  const Case cases[] = {
      {ChatTemplate::none, 256, std::nullopt},
      {ChatTemplate::chatml, 2000, chatml},
      {ChatTemplate::chatml_thinking, 8192, chat_template_text(ChatTemplate::chatml_thinking)},
      {ChatTemplate::unrenderable_thinking, 2048,
       chat_template_text(ChatTemplate::unrenderable_thinking)},
      // llama.cpp returns the template as a C string: it ends at the NUL.
      {ChatTemplate::with_nul, 2048, chatml},
      {ChatTemplate::omits_user, 2048, chat_template_text(ChatTemplate::omits_user)},
      {ChatTemplate::repeats_user, 2048, chat_template_text(ChatTemplate::repeats_user)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    TestModelOptions options;
    options.chat_template = c.kind;
    options.training_length = c.training_length;
    // Each round writes the same file again. The model from the round before has been freed by
    // then, because it lives only inside the loop body.
    auto model = make(options);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(llama_model_n_ctx_train(model.get()), static_cast<int32_t>(c.training_length));
    const char* tmpl = llama_model_chat_template(model.get(), nullptr);
    EXPECT_EQ(tmpl == nullptr ? std::nullopt : std::optional<std::string>(tmpl),
              c.template_seen);
  }
}

TEST_F(TestModel, TemplateWithNulKeepsEveryByteInTheFile) {
  TestModelOptions options;
  options.chat_template = ChatTemplate::with_nul;
  const auto path = dir_ / "nul.gguf";
  ASSERT_EQ(write_test_model(path.string(), options), std::nullopt);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  const std::string tmpl = chat_template_text(ChatTemplate::with_nul);
  // Makes sure the template really holds a NUL. Without one, the search below would prove nothing
  // about the bytes that follow it.
  ASSERT_NE(tmpl.find('\0'), std::string::npos);
  EXPECT_NE(bytes.find(tmpl), std::string::npos);
}

TEST_F(TestModel, TemplatesRenderAsLlamaCppSeesThem) {
  const llama_chat_message messages[] = {{"system", "Be brief."}, {"user", "Hi"}};
  const std::string chatml =
      "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
      "<|im_start|>assistant\n";
  struct Case {
    ChatTemplate kind;
    std::optional<std::string> rendered;  // nothing: llama.cpp cannot render it
  };
  // llama_chat_apply_template does not run the template as Jinja but recognizes a known format
  // from its text. That is why the templates that omit or repeat the user message still render as
  // plain ChatML here, with the user message exactly once. The kind without a template is left
  // out, since the null check below would fail on it.
  const Case cases[] = {
      {ChatTemplate::chatml, chatml},
      {ChatTemplate::chatml_thinking, chatml},
      {ChatTemplate::unrenderable_thinking, std::nullopt},
      {ChatTemplate::omits_user, chatml},
      {ChatTemplate::repeats_user, chatml},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    TestModelOptions options;
    options.chat_template = c.kind;
    auto model = make(options);
    ASSERT_NE(model, nullptr);
    const char* tmpl = llama_model_chat_template(model.get(), nullptr);
    ASSERT_NE(tmpl, nullptr);
    std::vector<char> buf(1024);
    // The expected ChatML text is 91 bytes, well within the buffer of 1024. The result is a length
    // without a terminating NUL to rely on, and a negative value means the format was not
    // recognized.
    const int n = llama_chat_apply_template(tmpl, messages, 2, /*add_ass=*/true, buf.data(),
                                            static_cast<int32_t>(buf.size()));
    if (c.rendered) {
      ASSERT_GT(n, 0);
      EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), *c.rendered);
    } else {
      EXPECT_LT(n, 0);
    }
  }
}

TEST_F(TestModel, ControlTokensAreSpecialOnlyWhenParsedAsSpecial) {
  auto model = make({});
  ASSERT_NE(model, nullptr);
  const llama_vocab* vocab = llama_model_get_vocab(model.get());
  EXPECT_EQ(tokenize(vocab, "<|im_end|>", true), std::vector<llama_token>{kImEndToken});
  EXPECT_EQ(tokenize(vocab, "<|im_start|>", true), std::vector<llama_token>{kImStartToken});
  // Parsed as plain text, the same characters split into several ordinary tokens. User text that
  // spells out a control token thus cannot close a message when it is tokenized this way.
  const auto plain = tokenize(vocab, "<|im_end|>", false);
  EXPECT_GT(plain.size(), 1u);
  for (llama_token t : plain) {
    EXPECT_GE(t, kFirstByteToken);
  }
  EXPECT_TRUE(llama_vocab_is_eog(vocab, kImEndToken));
  EXPECT_EQ(llama_vocab_bos(vocab), kBosToken);
  EXPECT_TRUE(llama_vocab_get_add_bos(vocab));
  EXPECT_FALSE(llama_vocab_get_add_eos(vocab));
  // A byte's token is its value added to kFirstByteToken, so the sum with 'A' must turn back into
  // "A".
  EXPECT_EQ(piece(vocab, kFirstByteToken + 'A'), "A");
}

TEST_F(TestModel, GreedyDecodingFollowsThePlantedContinuation) {
  struct Case {
    const char* name;
    TestModelOptions options;
    Generated expected;
  };
  TestModelOptions repeat;
  // A single piece with ends off follows itself forever, so only the budget stops it: six samples
  // give " la" six times and ended stays false.
  repeat.continuation = split_pieces(" la");
  repeat.ends = false;
  TestModelOptions custom;
  // This splits into "Sure,", " it", " is" and " done.", so the fifth sample is the ending token,
  // within the budget of six.
  custom.continuation = split_pieces("Sure, it is done.");
  custom.add_bos = false;
  TestModelOptions silent;
  // With nothing planted, the first sample is already an ending token, which gives empty text and
  // ended true.
  silent.continuation.clear();
  TestModelOptions larger;
  larger.layers = 4;
  larger.width = 384;
  larger.feed_forward = 768;
  const Case cases[] = {
      {"default", {}, {"<think> hello</think> world", true}},
      {"repeat", repeat, {" la la la la la la", false}},
      {"custom", custom, {"Sure, it is done.", true}},
      {"silent", silent, {"", true}},
      {"larger", larger, {"<think> hello</think> world", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = make(c.options, std::string(c.name) + ".gguf");
    ASSERT_NE(model, nullptr);
    const Generated got = generate_greedy(model.get(), "What is the answer?", 6);
    EXPECT_EQ(got.text, c.expected.text);
    EXPECT_EQ(got.ended, c.expected.ended);
  }
}

TEST_F(TestModel, SamplingAtTheHighestTemperatureStillFollowsTheChain) {
  auto model = make({});
  ASSERT_NE(model, nullptr);
  llama_sampler_ptr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  // The order matters. Top-k and top-p cut the candidates before the temperature of 2 halves the
  // logits and flattens what is left, and the seeded dist sampler comes last because it makes the
  // actual choice. The planted token has to lead clearly enough to survive this.
  llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(40));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(0.95f, 1));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(2.0f));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(7));
  const Generated got = generate(model.get(), "Hi", 8, chain.get());
  EXPECT_EQ(got.text, "<think> hello</think> world");
  EXPECT_TRUE(got.ended);
}

TEST_F(TestModel, OtherPromptEndingsStopAtOnce) {
  auto model = make({});
  ASSERT_NE(model, nullptr);
  const llama_vocab* vocab = llama_model_get_vocab(model.get());
  // A token outside the chain is followed by the end-of-sequence token.
  llama_context_ptr ctx(llama_init_from_model(model.get(), one_thread_params()));
  ASSERT_NE(ctx, nullptr);
  // The prompt ends in the byte token for 'x', without any ChatML around it, so none of the
  // planted text may follow.
  llama_token prompt[] = {kBosToken, kFirstByteToken + 'x'};
  ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(prompt, 2)), 0);
  llama_sampler_ptr greedy(llama_sampler_init_greedy());
  const llama_token next = llama_sampler_sample(greedy.get(), ctx.get(), -1);
  EXPECT_EQ(next, kEosToken);
  // Both this token and kImEndToken count as ends of generation, so a loop such as generate stops
  // on either.
  EXPECT_TRUE(llama_vocab_is_eog(vocab, next));
}

TEST_F(TestModel, RefusesInconsistentOptions) {
  struct Case {
    const char* name;
    TestModelOptions options;
    std::string error_part;
  };
  TestModelOptions twice;
  // The repeated piece is refused even though its two copies are not next to each other.
  twice.continuation = {" a", " b", " a"};
  TestModelOptions narrow;
  // The vocabulary has more than 256 tokens, so this width falls short of it, while the 384 used
  // for the larger model above is accepted.
  narrow.width = 256;
  TestModelOptions odd_head;
  // 48 is one and a half times 32. The Q8_0 type used for the cache in generate packs values in
  // blocks of 32.
  odd_head.head_size = 48;
  TestModelOptions bad_otherwise;
  bad_otherwise.otherwise = 100000;
  const Case cases[] = {
      {"twice", twice, "twice"},
      {"narrow", narrow, "less than the vocabulary size"},
      {"odd_head", odd_head, "not a multiple of 32"},
      {"bad_otherwise", bad_otherwise, "not a token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / (std::string(c.name) + ".gguf");
    const auto error = write_test_model(path.string(), c.options);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find(c.error_part), std::string::npos) << *error;
    // A refused set of options must leave no file behind, not even a partial one.
    EXPECT_FALSE(fs::exists(path));
  }
  // The options are valid here, but the parent folder does not exist and is not created, so the
  // failure comes from writing the file.
  const auto error = write_test_model((dir_ / "missing" / "m.gguf").string(), {});
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("cannot write"), std::string::npos) << *error;
}

TEST(SplitPieces, CutsAtSpacesAndTags) {
  EXPECT_EQ(split_pieces("<think> hello</think> world"),
            (std::vector<std::string>{"<think>", " hello", "</think>", " world"}));
  // A space starts a new piece and stays with the word after it, while a tag is cut off on both
  // sides. No character is lost, so joining the pieces gives the input back.
  EXPECT_EQ(split_pieces("a<b>c d"), (std::vector<std::string>{"a", "<b>", "c", " d"}));
  // Empty text gives no pieces at all rather than one empty piece.
  EXPECT_EQ(split_pieces(""), std::vector<std::string>{});
}

}  // namespace
}  // namespace voicellm::testing
