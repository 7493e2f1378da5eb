// Whole chat templates: the acceptance templates of the engine (made-up turn markers) and real
// model templates with their expected prompts, rendered with the built-in filters, tests and
// globals.

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>

#include "Jinja/Builtins.h"
#include "Jinja/Error.h"
#include "Jinja/Template.h"
#include "JsonContext.h"

using namespace Jinja;
using namespace JinjaTesting;

namespace {

// The path starts at the source directory fixed at compile time, so the tests find their templates
// from any working directory.
std::string templateText(const std::string& name) {
    return readFile(std::string(PARLANDIO_SOURCE_DIR) + "/tests/Jinja/templates/" + name + ".jinja");
}

// At most one field is filled. An empty error means the render finished, so a template that
// renders to nothing still differs from one that failed.
struct Outcome {
    std::string text;
    std::string error; // "Kind: message" or empty
};

// Turns both exception types into text that can be compared. Compiling happens in the caller,
// outside this try, so a syntax error is not caught here and ends the test. An exception without a
// message still leaves the bare prefix, so its error is never empty.
Outcome run(const Template& compiled, const std::unordered_map<std::string, Value>& context) {
    try {
        return {compiled.render(context), ""};
    } catch (const JinjaError& e) {
        return {"", e.what()};
    } catch (const TemplateException& e) {
        return {"", "TemplateException: " + e.message().value_or("")};
    }
}

// A row with expectedException set expects a failure, and its expected text is then not compared,
// which is why such a row holds an empty string there. Rows that leave it out must render without
// an error.
struct Case {
    const char* templateName;
    const char* context; // JSON object
    const char* expected;
    const char* expectedException = nullptr; // TemplateException message
};

// The case by its template's name: a stable test name, not the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.templateName;
}

// Compiles with default options, unlike the real templates below, so the whitespace in the
// expected prompts depends on the template's own markers. The trace carries the context as well,
// because several rows share one template name.
void check(const Case& c) {
    SCOPED_TRACE(std::string(c.templateName) + " " + c.context);
    const Template compiled(templateText(c.templateName), {});
    const auto document = Json::parse(c.context);
    const Outcome outcome = run(compiled, jsonContext(document));
    if (c.expectedException) {
        EXPECT_EQ(outcome.error, std::string("TemplateException: ") + c.expectedException);
    } else {
        // The error is checked first so that a failed render shows its message in the log, not
        // just an empty text that differs.
        EXPECT_EQ(outcome.error, "");
        EXPECT_EQ(outcome.text, c.expected);
    }
}

const char* const t3Context = R"({
  "tools": [{"type": "function", "function": {"name": "wetter", "description": "Wetter für Stadt/Region",
             "parameters": {"type": "object", "properties": {"stadt": {"type": "string"}}, "required": ["stadt"]}}}],
  "messages": [
    {"role": "user", "content": "Wetter in Köln?"},
    {"role": "assistant", "tool_calls": [{"type": "function", "function": {"name": "wetter", "arguments": {"stadt": "Köln"}}}]},
    {"role": "tool", "content": "{\"temp\": 21}"},
    {"role": "tool", "content": "ok"},
    {"role": "assistant", "content": "21 Grad."}],
  "add_generation_prompt": false})";

class AcceptanceTest : public testing::TestWithParam<Case> {};

TEST_P(AcceptanceTest, RendersTheExpectedPrompt) {
    check(GetParam());
}

// Some rows pin rules that are easy to break. In t1 the braces inside a message come out
// literally, since context values are not parsed as template text. In t2 the system text S is
// folded into the first user turn, and two user turns in a row raise. In t4 the reasoning
// "einfach" before the last question is dropped, while "auch einfach" after it is kept and
// trimmed. In t6 the count leaves out the system message, so three messages give 2.
INSTANTIATE_TEST_SUITE_P(
    JinjaAcceptance, AcceptanceTest,
    testing::Values(
        Case{
            "t1-basic",
            R"({"messages": [{"role": "system", "content": "Du bist hilfreich."}, {"role": "user", "content": "  Hallo Welt \n"}],
                 "add_generation_prompt": true})",
            "<|turn|>system\nDu bist hilfreich.<|end|>\n<|turn|>user\nHallo "
            "Welt<|end|>\n<|turn|>assistant\n"},
        Case{
            "t1-basic",
            R"({"messages": [{"role": "user", "content": "Ä {{ x }} \"q\" 'q'"}], "add_generation_prompt": false})",
            "<|turn|>user\nÄ {{ x }} \"q\" 'q'<|end|>\n"},
        Case{"t1-basic", R"({"messages": [], "add_generation_prompt": true})", "<|turn|>assistant\n"},
        Case{"t2-alternation",
             R"({"bos_token": "<s>", "eos_token": "</s>", "messages": [{"role": "system", "content": "S"},
                 {"role": "user", "content": "U1"}, {"role": "assistant", "content": "A1"}, {"role": "user", "content": "U2"}]})",
             "<s>[Q] S\n\nU1 [/Q] A1</s>[Q] U2 [/Q]"},
        Case{"t2-alternation",
             R"({"bos_token": "<s>", "eos_token": "</s>", "messages": [{"role": "user", "content": "U1"},
                 {"role": "assistant", "content": "A1"}]})",
             "<s>[Q] U1 [/Q] A1</s>"},
        Case{
            "t2-alternation",
            R"({"bos_token": "<s>", "eos_token": "</s>", "messages": [{"role": "user", "content": "a"}, {"role": "user", "content": "b"}]})",
            "", "Conversation roles must alternate user/assistant/user/assistant/..."},
        Case{"t3-tools", t3Context,
             "<|tools|>\n{\"function\":{\"description\":\"Wetter f\\u00fcr "
             "Stadt\\/Region\",\"name\":\"wetter\","
             "\"parameters\":{\"properties\":{\"stadt\":{\"type\":\"string\"}},\"required\":[\"stadt\"],"
             "\"type\":"
             "\"object\"}},\"type\":\"function\"}\n<|/tools|>\n<|turn|>user\nWetter in "
             "Köln?<|end|>\n<|turn|>assistant\n"
             "<call>wetter {\"stadt\":\"K\\u00f6ln\"}</call><|end|>\n<|turn|>tool\n<result>{\"temp\": "
             "21}</result>\n"
             "<result>ok</result>\n<|end|>\n<|turn|>assistant\n21 Grad.<|end|>\n"},
        Case{
            "t4-reasoning",
            R"({"date_string": "1. März 2026", "enable_thinking": false, "add_generation_prompt": true, "messages": [
                 {"role": "user", "content": "Rechne 2+2"}, {"role": "assistant", "content": "<think>einfach</think>\n\n4"},
                 {"role": "user", "content": "Und 3+3?"}, {"role": "assistant", "content": "<think> auch einfach </think>6"}]})",
            "<|sys|>Heute ist 1. März 2026.<|end|>\n<|user|>Rechne "
            "2+2<|end|>\n<|assistant|>4<|end|>\n<|user|>Und "
            "3+3?<|end|>\n<|assistant|><think>auch einfach</think>6<|end|>\n<|assistant|><think></think>"},
        Case{
            "t5-parts",
            R"({"messages": [{"role": "user", "content": [{"type": "text", "text": "Was zeigt "}, {"type": "image"},
                 {"type": "text", "text": "?"}]}, {"role": "assistant", "content": "Eine Katze."}]})",
            "<|user|>\nWas zeigt <|image|>?\n<|end|>\n<|assistant|>\nEine Katze.\n<|end|>\n"},
        Case{
            "t6-selection",
            R"({"messages": [{"role": "system", "content": "Sei knapp."}, {"role": "user", "content": "Hallo"},
                 {"role": "assistant", "content": "Hi"}]})",
            "[SYS]Sei knapp.[/SYS]\nUSER: Hallo\nASSISTANT: Hi\nAnzahl: 2"},
        Case{"t6-selection", R"({"messages": [{"role": "user", "content": "Hallo"}]})",
             "[SYS][/SYS]\nUSER: Hallo\nAnzahl: 1"}),
    [](const testing::TestParamInfo<Case>& info) {
        // Test names may hold only letters, digits and underscores, so hyphens are replaced. The
        // index keeps names unique when a template has several rows: the first becomes t1_basic_0,
        // the second t1_basic_1.
        std::string name = std::string(info.param.templateName) + "_" + std::to_string(info.index);
        for (char& c : name)
            if (c == '-') c = '_';
        return name;
    });

TEST(JinjaAcceptance, KeywordLoopTargetIsRefused) {
    try {
        // Nothing is rendered, so the error must come from the constructor. FAIL is reached only
        // if the template compiles.
        Template("{% for call in tool_calls %}{% endfor %}", {});
        FAIL();
    } catch (const JinjaError& e) {
        EXPECT_STREQ(e.what(), "Parser error: Expected identifier but found call.");
    }
}

// Each subfolder supplies template.jinja and cases.json, and plain files beside them are skipped.
// A wrong prompt is recorded and the loop goes on, but a template that does not compile throws out
// of the test and leaves the remaining folders unvisited.
TEST(JinjaAcceptance, EveryRealChatTemplateCompilesAndRendersItsCases) {
    const std::filesystem::path root = std::filesystem::path(PARLANDIO_FIXTURES_DIR) / "chat-templates";
    int compiled = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        if (!entry.is_directory()) continue;
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        // Compiled as the tokenizers compile them: both whitespace options on.
        const Template tmpl(readFile((entry.path() / "template.jinja").string()), {true, true});
        ++compiled;
        const auto cases = Json::parse(readFile((entry.path() / "cases.json").string()));
        for (const auto& c : cases.GetArray()) {
            SCOPED_TRACE(c["name"].GetString());
            const Outcome outcome = run(tmpl, jsonContext(c["context"]));
            // The case file stores the bare message, and the prefix added by run() is put in front
            // here. A case without this key must have "expected".
            if (c.HasMember("expected_error")) {
                EXPECT_EQ(outcome.error,
                          std::string("TemplateException: ") + c["expected_error"].GetString());
            } else {
                EXPECT_EQ(outcome.error, "");
                EXPECT_EQ(outcome.text, c["expected"].GetString());
            }
        }
    }
    // Without this count the test would also pass on an empty folder, having checked nothing. It
    // must be changed whenever a template folder is added or removed.
    EXPECT_EQ(compiled, 6);
}

} // namespace
