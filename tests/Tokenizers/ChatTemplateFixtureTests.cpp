// Real chat templates of public model families through the tokenizer: every case of every family
// renders its exact prompt (or its template's own error), and the ids are those of that prompt
// encoded without added special tokens.

#include <gtest/gtest.h>

#include <filesystem>

#include "Hub/YYJSONParser.h"
#include "Jinja/Error.h"
#include "Support.h"
#include "Tokenizers/AutoTokenizer.h"
#include "Tokenizers/PreTrainedTokenizer.h"

using namespace Tokenizers;
namespace fs = std::filesystem;

namespace {

// Host data as a caller would hand it over: maps, lists, strings, numbers, booleans.
std::any hostData(const Hub::Config& value) {
    using Kind = Hub::Config::Data::Kind;
    // The kind is tested before each accessor runs, so the optional it returns can be
    // dereferenced. Arrays and dictionaries recurse: {"a":[1,true]} becomes a map whose "a" holds
    // a vector of two std::any.
    switch (value.kind()) {
    case Kind::string:
        return *value.string();
    case Kind::integer:
        return *value.integer();
    case Kind::boolean:
        return *value.boolean();
    case Kind::floating:
        // The cast fixes the stored type as double, since a std::any is later read by its exact
        // type.
        return static_cast<double>(*value.floating());
    case Kind::array: {
        std::vector<std::any> items;
        for (const auto& element : value.array(Hub::Config::Array{})) items.push_back(hostData(element));
        return items;
    }
    case Kind::dictionary: {
        std::map<std::string, std::any> entries;
        for (const auto& [key, entry] : value.dictionary(Hub::Config::Dictionary{}))
            entries[key.string()] = hostData(entry);
        return entries;
    }
    // Null becomes an empty std::any. Inside a dictionary the key stays, so a null entry still
    // differs from a key that is absent.
    default:
        return {};
    }
}

// Each element has to be a dictionary: hostData wraps other kinds in other types, and the any_cast
// then throws std::bad_any_cast.
std::vector<std::map<std::string, std::any>> objects(const Hub::Config& list) {
    std::vector<std::map<std::string, std::any>> out;
    for (const auto& element : list.array(Hub::Config::Array{}))
        out.push_back(std::any_cast<std::map<std::string, std::any>>(hostData(element)));
    return out;
}

struct Family {
    std::string name;
    std::unique_ptr<PreTrainedTokenizer> tokenizer;
    Hub::Config cases;
};

// The family's template as the tokenizer configuration's chat template, beside the case's special
// tokens, over the GPT-2 vocabulary.
std::unique_ptr<PreTrainedTokenizer> tokenizerFor(const std::string& source, const Hub::Config& context) {
    std::map<std::string, Hub::Config> config = {{"tokenizer_class", Hub::Config("GPT2Tokenizer")},
                                                 {"chat_template", Hub::Config(source)}};
    // A token that is null or not a string in the case is left out of the configuration
    // altogether.
    for (const char* key : {"bos_token", "eos_token"})
        if (const auto text = context[key].string()) config[key] = Hub::Config(*text);
    // Parsed on the first call and shared by all later ones, because a tokenizer is built anew for
    // each case.
    static const Hub::Config data = Hub::YYJSONParser::parseToConfig(
        Hub::readConfigurationFile(TokenizerTesting::fixturePath("tokenizers/gpt2/tokenizer.json")));
    auto tokenizer = AutoTokenizer::from(Hub::Config(config), data, true);
    // Ownership passes from the factory's pointer to the one returned; release() is needed because
    // dynamic_cast works on the raw pointer.
    return std::unique_ptr<PreTrainedTokenizer>(dynamic_cast<PreTrainedTokenizer*>(tokenizer.release()));
}

} // namespace

TEST(ChatTemplateFixtures, EveryCaseOfEveryFamilyRendersItsPrompt) {
    const fs::path root = TokenizerTesting::fixturePath("chat-templates");
    std::vector<fs::path> folders;
    // A folder takes part only if it holds cases.json.
    for (const auto& entry : fs::directory_iterator(root))
        if (fs::exists(entry.path() / "cases.json")) folders.push_back(entry.path());
    // Directory iteration has no specified order, so sorting keeps the order of cases the same
    // between runs.
    std::sort(folders.begin(), folders.end());
    // Without this floor, an empty fixture directory would run no case and the test would still
    // pass.
    ASSERT_GE(folders.size(), 6u);

    for (const auto& folder : folders) {
        const std::string source = Hub::readConfigurationFile(folder / "template.jinja");
        const auto cases =
            Hub::YYJSONParser::parseToConfig(Hub::readConfigurationFile(folder / "cases.json"));
        for (const auto& testCase : cases.array(Hub::Config::Array{})) {
            const std::string name = folder.filename().string() + "/" + *testCase["name"].string();
            SCOPED_TRACE(name);
            const auto context = testCase["context"];
            // Built per case and not per folder, since the special tokens come from the case's
            // context.
            const auto tokenizer = tokenizerFor(source, context);
            std::optional<std::vector<ToolSpec>> tools;
            // Null leaves the optional unset, whereas an empty array gives a set optional with no
            // elements. Template choice treats the two differently.
            if (!context["tools"].isNull()) tools = objects(context["tools"]);
            ChatContext extra;
            for (const auto& [key, value] : context.dictionary(Hub::Config::Dictionary{})) {
                const auto text = key.string();
                // These five reach the template another way: three as arguments of the call, the
                // two tokens through the tokenizer configuration. Repeated here they would
                // override those values, and the test would no longer check that path.
                if (text != "messages" && text != "tools" && text != "add_generation_prompt" &&
                    text != "bos_token" && text != "eos_token")
                    extra[text] = hostData(value);
            }
            const auto messages = objects(context["messages"]);
            const bool generationPrompt = context["add_generation_prompt"].boolean(false);
            // Shared by the error and the success branch, so both render with the same arguments.
            auto render = [&] {
                return tokenizer->renderChatTemplate(messages, std::nullopt, generationPrompt, tools,
                                                     extra.empty() ? std::nullopt : std::optional(extra));
            };
            if (const auto expectedError = testCase["expected_error"].string()) {
                try {
                    render();
                    // Reached only when render() returns. The macro records the failure without
                    // throwing, so the run goes on to the next case.
                    ADD_FAILURE() << "no error";
                } catch (const Jinja::TemplateException& error) {
                    // An error without a message compares as empty text. Exceptions of other types
                    // are not caught here and fail the test.
                    EXPECT_EQ(error.message().value_or(""), *expectedError);
                }
                // Skips the read of "expected" below, which an error case need not have.
                continue;
            }
            const std::string expected = *testCase["expected"].string();
            EXPECT_EQ(render(), expected);
            // Truncation is off, so the whole prompt is compared. The expected text is encoded
            // with false because the template has already written its special tokens; adding them
            // again would double them.
            EXPECT_EQ(tokenizer->applyChatTemplate(messages, std::nullopt, generationPrompt, false,
                                                   std::nullopt, tools,
                                                   extra.empty() ? std::nullopt : std::optional(extra)),
                      tokenizer->encode(expected, false));
        }
    }
}
