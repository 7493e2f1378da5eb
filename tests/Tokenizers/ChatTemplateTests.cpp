// Chat templates of the pre-trained tokenizer: which template is chosen, what it is handed, the
// truncation, the compiled-template cache, and the errors.

#include <gtest/gtest.h>

#include <thread>

#include "Hub/YYJSONParser.h"
#include "Jinja/Error.h"
#include "Support.h"
#include "Tokenizers/AutoTokenizer.h"
#include "Tokenizers/PreTrainedTokenizer.h"
#include "Tokenizers/TokenizerError.h"

using namespace Tokenizers;
using TokenizerTesting::errorMessage;
using TokenizerTesting::json;

namespace {

// The reference stays valid until the program ends, and the large file is parsed once for the many
// tokenizers these tests build.
const Hub::Config& gpt2Data() {
    static const Hub::Config data =
        json(Hub::readConfigurationFile(TokenizerTesting::fixturePath("tokenizers/gpt2/tokenizer.json")));
    return data;
}

// The GPT-2 fixture with a tokenizer configuration of the test's own; `extra` holds further
// members of that configuration as JSON text (without braces).
std::unique_ptr<PreTrainedTokenizer> gpt2With(const std::string& extra) {
    // The comma is added only when there is something to follow it, as JSON allows no trailing
    // comma. With "chat_template":"x" as `extra`, the text becomes
    // {"tokenizer_class":"GPT2Tokenizer","chat_template":"x"}.
    auto config = json(R"({"tokenizer_class":"GPT2Tokenizer")" + (extra.empty() ? "" : "," + extra) + "}");
    auto tokenizer = AutoTokenizer::from(config, gpt2Data(), true);
    return std::unique_ptr<PreTrainedTokenizer>(dynamic_cast<PreTrainedTokenizer*>(tokenizer.release()));
}

// The texts are wrapped in std::string so that the message holds strings and not pointers to
// characters.
std::vector<Message> conversation() {
    return {Message{{"role", std::string("user")}, {"content", std::string("Hi")}}};
}

// The leading D or T in the output tells which template ran. The third entry has a number for a
// name; it must be passed over without spoiling the other two.
const char* listing =
    R"("chat_template":[{"name":"default","template":"D{{ messages[0].content }}{{ tools }}"},
                                         {"name":"tool_use","template":"T{% if tools %}{{ tools[0].name }}{% endif %}"},
                                         {"name":7,"template":"skipped"}])";

} // namespace

// Null counts as no template, but an empty list counts as one. A true result therefore does not
// promise that a template can be chosen: a list without a default still fails in the next test.
TEST(ChatTemplate, HasChatTemplateFollowsTheConfiguration) {
    EXPECT_FALSE(gpt2With("")->hasChatTemplate());
    EXPECT_FALSE(gpt2With(R"("chat_template":null)")->hasChatTemplate());
    EXPECT_TRUE(gpt2With(R"("chat_template":"x")")->hasChatTemplate());
    EXPECT_TRUE(gpt2With(R"("chat_template":[])")->hasChatTemplate());
}

// Covers the order of choice: a literal is used as it is, a name is looked up in the list, and
// with no choice given the tools decide between "tool_use" and "default".
TEST(ChatTemplate, ChoosesTheTemplateAsAsked) {
    const auto listed = gpt2With(listing);
    const auto single = gpt2With(R"("chat_template":"S{{ add_generation_prompt }}")");
    const auto none = gpt2With("");
    const std::vector<ToolSpec> oneTool = {ToolSpec{{"name", std::string("f")}}};
    auto render = [&](const PreTrainedTokenizer& t, std::optional<ChatTemplateArgument> choice,
                      std::optional<std::vector<ToolSpec>> tools = std::nullopt) {
        return t.renderChatTemplate(conversation(), choice, true, tools, std::nullopt);
    };
    // Tools were not passed, so the variable is undefined and renders as nothing after "DHi".
    EXPECT_EQ(render(*listed, std::nullopt), "DHi");
    // One tool is enough to switch to "tool_use" without naming it; the template then prints T and
    // the tool's name, f.
    EXPECT_EQ(render(*listed, std::nullopt, oneTool), "Tf");
    EXPECT_EQ(render(*listed, std::nullopt, std::vector<ToolSpec>{}),
              "DHi[]"); // empty tools: default, tools set
    // A named template is used even without tools; its if branch is skipped and only T remains.
    EXPECT_EQ(render(*listed, ChatTemplateArgument::name("tool_use")), "T");
    // A configuration with a single template has no names to look up, so the name asked for is
    // ignored. With a list, an unknown name is an error, as checked below.
    EXPECT_EQ(render(*single, ChatTemplateArgument::name("anything")), "Strue");
    EXPECT_EQ(render(*none, ChatTemplateArgument::literal("L{{ messages[0].content }}")), "LHi");

    EXPECT_EQ(errorMessage([&] { render(*listed, ChatTemplateArgument::name("missing")); }),
              "Chat template error: No chat template named \"missing\" was found in the tokenizer config");
    const std::string missing = "This tokenizer does not have a chat template, and no template was passed.";
    EXPECT_EQ(errorMessage([&] { none->applyChatTemplate(conversation()); }), missing);
    // With no choice and no tools only "default" would do, so a list holding just "x" ends in the
    // same error as having no template.
    EXPECT_EQ(
        errorMessage([&] {
            gpt2With(R"("chat_template":[{"name":"x","template":"y"}])")->applyChatTemplate(conversation());
        }),
        missing);
    // A value that is neither text nor list counts as no template.
    EXPECT_EQ(errorMessage([&] { gpt2With(R"("chat_template":5)")->applyChatTemplate(conversation()); }),
              missing);
    // Two entries named "a" are refused even though neither was asked for. Only the word "twice"
    // is checked, so the rest of the message may change.
    EXPECT_NE(errorMessage([&] {
                  gpt2With(R"("chat_template":[{"name":"a","template":"1"},{"name":"a","template":"2"}])")
                      ->applyChatTemplate(conversation());
              }).find("twice"),
              std::string::npos);
}

TEST(ChatTemplate, ContextHoldsMessagesSpecialTokensAndOverrides) {
    // One token for each form the configuration can take: plain text, an object whose "content" is
    // used, null and a number, which are both dropped, a list of objects, which leaves an empty
    // list, and a mixed list, which keeps its strings only.
    const auto tokenizer = gpt2With(R"("bos_token":"<s>","eos_token":{"content":"</s>","lstrip":false},
        "pad_token":null,"unk_token":7,"additional_special_tokens":[{"content":"<x>"}],"sep_token":["a",1,"b"])");
    // The list ["a",1,"b"] loses its number and closes up, so indexes 0 and 1 give "ab" and index
    // 2 is undefined and prints nothing.
    const std::string source =
        "{{ bos_token }}|{{ eos_token }}|{{ pad_token }}|{{ unk_token }}|"
        "{{ additional_special_tokens }}|{{ sep_token[0] }}{{ sep_token[1] }}{{ sep_token[2] }}|"
        "{% for m in messages %}{{ m.role }}:{{ m.content }}{% endfor %}|{{ add_generation_prompt }}";
    EXPECT_EQ(tokenizer->renderChatTemplate(conversation(), ChatTemplateArgument::literal(source), false,
                                            std::nullopt, std::nullopt),
              "<s>|</s>|||[]|ab|user:Hi|false");
    // Additional context replaces the variables of the same name.
    const ChatContext extra = {{"add_generation_prompt", std::string("yes")},
                               {"date_string", std::string("today")}};
    // The call passes true for the generation prompt, yet "yes" is printed: the additional context
    // is applied over the built-in variables.
    EXPECT_EQ(tokenizer->renderChatTemplate(
                  conversation(),
                  ChatTemplateArgument::literal("{{ add_generation_prompt }} {{ date_string }}"), true,
                  std::nullopt, extra),
              "yes today");
    // A value the conversion refuses ends the call with the engine's error.
    const ChatContext odd = {{"x", std::any(std::vector<int>{1})}};
    EXPECT_THROW(tokenizer->renderChatTemplate(conversation(), ChatTemplateArgument::literal("{{ x }}"), true,
                                               std::nullopt, odd),
                 Jinja::JinjaError);
}

TEST(ChatTemplate, BlockTagsTakeTheirLineWithThem) {
    const auto tokenizer = gpt2With("");
    // The indentation before a block tag and the line break after it both go, as does the break
    // after the comment and the \r\n after endfor. The break after [Hi] follows an output line, so
    // it is the one that stays.
    const std::string source =
        "{% for m in messages %}\n  {% if m.role == 'user' %}\n[{{ m.content }}]\n  {% endif %}\n"
        "{%- endfor %}\r\n{# note #}\nend";
    EXPECT_EQ(tokenizer->renderChatTemplate(conversation(), ChatTemplateArgument::literal(source), true,
                                            std::nullopt, std::nullopt),
              "[Hi]\nend");
}

TEST(ChatTemplate, EncodesWithoutAddedSpecialTokensAndTruncates) {
    const auto tokenizer = gpt2With(R"("model_max_length":3)");
    const std::string source = "{% for m in messages %}{{ m.content }} {% endfor %}and some more words";
    // The literal source renders to this same text, so these ids serve as the reference for every
    // comparison below.
    const auto full = tokenizer->encode("Hi and some more words", false);
    // Must stop the test when it fails: with three ids or fewer, truncation to three would change
    // nothing and begin() + 3 could pass the end.
    ASSERT_GT(full.size(), 3u);
    const auto literal = ChatTemplateArgument::literal(source);
    EXPECT_EQ(tokenizer->applyChatTemplate(conversation(), literal), full);
    // The limit of 1 has no effect while truncation is off.
    EXPECT_EQ(tokenizer->applyChatTemplate(conversation(), literal, true, false, 1, std::nullopt), full);
    // Without a limit in the call, the configured model_max_length of 3 applies.
    EXPECT_EQ(tokenizer->applyChatTemplate(conversation(), literal, true, true, std::nullopt, std::nullopt),
              std::vector<int>(full.begin(), full.begin() + 3));
    // A limit given in the call leaves two ids, fewer than the configured three.
    EXPECT_EQ(tokenizer->applyChatTemplate(conversation(), literal, true, true, 2, std::nullopt),
              std::vector<int>(full.begin(), full.begin() + 2));
    // A fractional model_max_length is not taken as a limit, so nothing is cut although truncation
    // is on.
    EXPECT_EQ(gpt2With(R"("model_max_length":1.5)")
                  ->applyChatTemplate(conversation(), literal, true, true, std::nullopt, std::nullopt),
              full);
    // A negative limit is refused with an error and not treated as zero or as no limit.
    EXPECT_THROW(tokenizer->applyChatTemplate(conversation(), literal, true, true, -1, std::nullopt),
                 TokenizerError);
}

TEST(ChatTemplate, ConcurrentRendersShareTheCompiledTemplateAndTheCacheStaysBounded) {
    const auto tokenizer =
        gpt2With(R"("chat_template":"{% for m in messages %}{{ m.content }}{% endfor %}")");
    std::vector<std::thread> threads;
    // Sized before the threads start, so no reallocation happens while they write; each thread
    // assigns only its own element.
    std::vector<std::string> results(8);
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round)
                results[i] = tokenizer->renderChatTemplate(conversation(), std::nullopt, true, std::nullopt,
                                                           std::nullopt);
        });
    }
    // Joining comes before the results are read, and also before the locals the threads refer to
    // go out of scope.
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, "Hi");
    // All 160 renders used one source, so one entry is left even if several threads missed the
    // cache at the start.
    EXPECT_EQ(tokenizer->compiledChatTemplateCount(), 1u);

    // Many literal sources: each renders, and the cache keeps only the newest.
    for (int i = 0; i < 200; ++i) {
        // Each number gives a different source, such as "{{ 0 }}" and "{{ 1 }}", and so a cache
        // entry of its own.
        const auto source = "{{ " + std::to_string(i) + " }}";
        EXPECT_EQ(tokenizer->renderChatTemplate({}, ChatTemplateArgument::literal(source), true, std::nullopt,
                                                std::nullopt),
                  std::to_string(i));
    }
    // Equality needs a full cache. The test compiles 201 distinct sources by this point, so a
    // capacity raised above that would need more rounds in the loop.
    EXPECT_EQ(tokenizer->compiledChatTemplateCount(), PreTrainedTokenizer::compiledChatTemplateCacheCapacity);
    // A template that does not compile fails every time and is not kept.
    for (int i = 0; i < 2; ++i)
        EXPECT_THROW(tokenizer->applyChatTemplate(conversation(), std::string("{% if %}")),
                     Jinja::JinjaError);
}
