/*
 * Checks the plain string helpers, which need no model: the ChatML prompt with its placeholder for
 * the user text, the removal of thinking blocks from a reply, and the Unicode white-space
 * functions. The tests share no state and compare whole strings, so a changed byte in a marker or
 * a line break shows up here.
 */
#include "lib.h"

#include <gtest/gtest.h>

#include <string>

namespace voicellm {
namespace {

TEST(ChatmlPrompt, SystemTurnOnlyWhenThereIsASystemText) {
  EXPECT_EQ(chatml_prompt(""),
            "<|im_start|>user\nQuillfernUserContentPlaceholder<|im_end|>\n<|im_start|>assistant\n");
  EXPECT_EQ(chatml_prompt("Be brief."),
            "<|im_start|>system\nBe brief.<|im_end|>\n"
            "<|im_start|>user\nQuillfernUserContentPlaceholder<|im_end|>\n<|im_start|>assistant\n");
  // A NUL in the system text goes into the prompt like any other byte.
  EXPECT_EQ(chatml_prompt(std::string("ab\0c", 4)).substr(19, 4), std::string("ab\0c", 4));
}

TEST(CleanReply, RemovesThinkingBlocksAndTrims) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Hello", "Hello"},
      {"", ""},
      {"  <think>plan</think>\n\nAnswer  ", "Answer"},
      {"<think>a</think>b<think>c</think>d", "bd"},
      {"Start<think>unfinished", "Start"},
      {"plan</think>answer", "answer"},
      {"x</think>y</think>z", "y</think>z"},
      {"<think>a</think>b</think>c", "c"},
      {"<think>a<think>b</think>c</think>d", "d"},
      {"\xC2\xA0text\xE3\x80\x80", "text"},
      {"<THINK>a</THINK> b ", "<THINK>a</THINK> b"},
      // Removing a block can join its neighbours into a new opening tag.
      {"<thi<think>x</think>nk>y</think>z", "z"},
      {"<think></think>", ""},
      {"a<think", "a<think"},
  };
  // A block runs from an opening tag to the next closing tag. In
  // "<think>a<think>b</think>c</think>d" that leaves "c</think>d", and a closing tag with no
  // opening one takes the text before it along, which leaves "d". This second step is done once,
  // so "x</think>y</think>z" keeps its later tag.
  for (const Case& c : cases) EXPECT_EQ(clean_reply(c.in), c.out) << c.in;
}

TEST(WhiteSpace, TrimsEveryUnicodeWhiteSpaceCharacterAndNothingElse) {
  const char* white[] = {"\t",           "\n",           "\v",           "\f",           "\r",
                         " ",            "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
                         "\xE2\x80\x85", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                         "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const char* w : white) {
    // The character is doubled at the end so that trimming has to repeat, and stands in front to
    // show which of the two functions leaves the start alone.
    const std::string s = std::string(w) + "x" + w + w;
    EXPECT_EQ(trim_white_space(s), "x") << s;
    EXPECT_EQ(trim_white_space_end(s), std::string(w) + "x") << s;
    EXPECT_TRUE(is_blank(std::string(w) + w)) << s;
  }
  // Not White_Space: zero-width space, U+180E, U+FEFF, and bytes that only
  // look like the end of a white-space character.
  const char* other[] = {"\xE2\x80\x8B", "\xE1\xA0\x8E", "\xEF\xBB\xBF", "\x85", "\xA0", "\x80\x80"};
  for (const char* o : other) {
    const std::string s = std::string(o) + "x" + o;
    EXPECT_EQ(trim_white_space(s), s) << s;
    EXPECT_FALSE(is_blank(o)) << o;
  }
  // Empty text counts as blank.
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_FALSE(is_white_space(U'\u200B'));
}

}  // namespace
}  // namespace voicellm
