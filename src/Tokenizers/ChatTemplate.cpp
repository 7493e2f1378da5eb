// Chat-template rendering of the pre-trained tokenizer.

#include <algorithm>
#include <map>

#include "Jinja/Error.h"
#include "Tokenizers/PreTrainedTokenizer.h"
#include "Tokenizers/TokenizerError.h"

namespace Tokenizers {

namespace {

// These names do double duty: they pick the entries out of the tokenizer configuration, compared
// with the keys as written there, and they become the variable names under which a template reads
// the values.
const char* const specialTokenKeys[] = {"bos_token", "eos_token", "unk_token",  "sep_token",
                                        "pad_token", "cls_token", "mask_token", "additional_special_tokens"};

bool isSpecialTokenKey(const std::string& key) {
    return std::find(std::begin(specialTokenKeys), std::end(specialTokenKeys), key) !=
           std::end(specialTokenKeys);
}

// A special-token entry of the configuration as the template sees it: a text, the texts of a
// list, or the content of an added-token entry. Entries of any other shape are left out, so one
// odd entry does not make every chat template fail.
std::optional<Jinja::Value> specialTokenValue(const Hub::Config& value) {
    using Kind = Hub::Config::Data::Kind;
    // The result has one of two shapes: a single text for a string or an added-token object, and a
    // list for an array. An empty optional means the name stays undefined in the template.
    switch (value.kind()) {
    case Kind::string:
        return Jinja::Value(*value.string());
    case Kind::array: {
        Jinja::Array texts;
        // Elements that yield no string are passed over, so ["<a>", 5, "<b>"] gives a list of two
        // texts, and an array without strings gives an empty list, not an absent value.
        for (const auto& element : value.array(Hub::Config::Array{}))
            if (const auto text = element.string()) texts.emplace_back(*text);
        return Jinja::Value(std::move(texts));
    }
    case Kind::dictionary:
        if (const auto content = value["content"].string()) return Jinja::Value(*content);
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

// Wraps a copy of each map in an std::any, so messages and tools take the same conversion path as
// the values of the additional context. The order of the items is kept, which for messages is the
// order of the conversation.
Jinja::Array convertedList(const std::vector<std::map<std::string, std::any>>& items) {
    Jinja::Array out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(Jinja::Value::fromAny(std::any(item)));
    return out;
}

} // namespace

bool PreTrainedTokenizer::hasChatTemplate() const {
    const auto& settings = chatTemplateSettings();
    return settings.single || settings.named;
}

// Reads the configuration on first use and keeps the result for the life of the tokenizer, so
// references into it may be handed out, as chatTemplateSource does. call_once makes concurrent
// first callers wait for one reader; if the reading throws, the flag stays unset and a later call
// tries again.
const PreTrainedTokenizer::ChatTemplateSettings& PreTrainedTokenizer::chatTemplateSettings() const {
    std::call_once(chatTemplateSettingsOnce_, [this] {
        auto settings = std::make_unique<ChatTemplateSettings>();
        const auto configured = tokenizerConfig_["chatTemplate"];
        if (const auto text = configured.string()) {
            settings->single = *text;
        } else if (const auto list = configured.array()) {
            // Engaged before the entries are read: a list without one usable entry still counts as
            // the named form, and an entry lacking its name or its source is skipped.
            settings->named.emplace();
            for (const auto& element : *list) {
                const auto name = element["name"].string();
                const auto source = element["template"].string();
                if (!name || !source) continue;
                // emplace keeps the first source of a repeated name. The name is only recorded
                // here and reported by chatTemplateSource, so a literal template still renders
                // with such a configuration, and the special tokens below are still collected.
                if (!settings->named->emplace(*name, *source).second && !settings->duplicateName)
                    settings->duplicateName = *name;
            }
        }
        if (const auto entries = tokenizerConfig_.dictionary()) {
            for (const auto& [key, value] : *entries) {
                std::string name = key.string();
                if (!isSpecialTokenKey(name)) continue;
                if (auto converted = specialTokenValue(value)) {
                    // A key written twice keeps its last value.
                    std::erase_if(settings->specialTokens,
                                  [&](const auto& entry) { return entry.first == name; });
                    settings->specialTokens.emplace_back(std::move(name), std::move(*converted));
                }
            }
        }
        // Stored last, once complete, so an exception above leaves no half-filled settings behind.
        chatTemplateSettings_ = std::move(settings);
    });
    return *chatTemplateSettings_;
}

// Picks the source in a fixed order: a literal argument, the single configured template, a
// template asked for by name, "tool_use" when there are tools, then "default". The returned
// reference points into the argument or into the stored settings, so a literal argument must
// outlive its use.
const std::string&
PreTrainedTokenizer::chatTemplateSource(const std::optional<ChatTemplateArgument>& chatTemplate,
                                        const std::optional<std::vector<ToolSpec>>& tools) const {
    if (chatTemplate && chatTemplate->kind == ChatTemplateArgument::Kind::literal) return chatTemplate->value;
    const auto& settings = chatTemplateSettings();
    // A single configured template wins even when the argument asks for a name; names count only
    // for the list form.
    if (settings.single) return *settings.single;
    if (!settings.named) throw TokenizerError::missingChatTemplate();
    // Checked before the lookup, so one repeated name stops every choice from the list, including
    // that of a name written once.
    if (settings.duplicateName)
        throw TokenizerError::chatTemplate("The tokenizer config names the chat template \"" +
                                           *settings.duplicateName + "\" twice");
    const auto& named = *settings.named;
    if (chatTemplate) {
        const auto found = named.find(chatTemplate->value);
        if (found == named.end())
            throw TokenizerError::chatTemplate("No chat template named \"" + chatTemplate->value +
                                               "\" was found in the tokenizer config");
        return found->second;
    }
    // Reached only without an explicit choice. An empty tool list counts as no tools, and a list
    // of templates without "tool_use" falls through to "default".
    if (tools && !tools->empty()) {
        if (const auto toolUse = named.find("tool_use"); toolUse != named.end()) return toolUse->second;
    }
    if (const auto fallback = named.find("default"); fallback != named.end()) return fallback->second;
    throw TokenizerError::missingChatTemplate();
}

std::shared_ptr<const Jinja::Template>
PreTrainedTokenizer::compiledTemplate(const std::string& source) const {
    {
        std::lock_guard lock(cacheLock_);
        if (const auto found = compiledChatTemplateCache_.find(source);
            found != compiledChatTemplateCache_.end())
            return found->second;
    }
    // Compiled outside the lock. Chat templates are written for an engine that strips the blanks
    // before a block tag and the line end after it; without both, the prompt differs from the one
    // the model was trained on.
    auto compiled = std::make_shared<const Jinja::Template>(
        source, Jinja::Template::Options{.lstripBlocks = true, .trimBlocks = true});
    // Another thread may have compiled the same source meanwhile. emplace then leaves its entry in
    // place, and both callers get that shared template.
    std::lock_guard lock(cacheLock_);
    const auto [entry, inserted] = compiledChatTemplateCache_.emplace(source, std::move(compiled));
    if (inserted) {
        compiledChatTemplateOrder_.push_back(source);
        // The oldest insertion goes first; a cache hit does not renew an entry. The map entry is
        // erased before the key is popped, because the key is read from the queue. The new entry
        // sits at the back, so `entry` stays valid with a capacity of at least one. A template
        // still in use elsewhere lives on through its shared pointer.
        if (compiledChatTemplateOrder_.size() > compiledChatTemplateCacheCapacity) {
            compiledChatTemplateCache_.erase(compiledChatTemplateOrder_.front());
            compiledChatTemplateOrder_.pop_front();
        }
    }
    return entry->second;
}

std::string PreTrainedTokenizer::renderChatTemplate(
    const std::vector<Message>& messages, const std::optional<ChatTemplateArgument>& chatTemplate,
    bool addGenerationPrompt, const std::optional<std::vector<ToolSpec>>& tools,
    const std::optional<ChatContext>& additionalContext) const {
    const auto compiled = compiledTemplate(chatTemplateSource(chatTemplate, tools));

    std::unordered_map<std::string, Jinja::Value> context;
    context["messages"] = Jinja::Value(convertedList(messages));
    context["add_generation_prompt"] = Jinja::Value(addGenerationPrompt);
    // Without tools the name stays undefined, while an empty list is passed on as an empty list; a
    // template can tell the two apart.
    if (tools) context["tools"] = Jinja::Value(convertedList(*tools));
    if (additionalContext) {
        for (const auto& [key, value] : *additionalContext) context[key] = Jinja::Value::fromAny(value);
    }
    // Written last, so a configured special token replaces an additional-context value of the same
    // name, just as the additional context can replace "messages" or "tools".
    for (const auto& [name, value] : chatTemplateSettings().specialTokens) context[name] = value;
    return compiled->render(context);
}

std::vector<int> PreTrainedTokenizer::applyChatTemplate(
    const std::vector<Message>& messages, const std::optional<ChatTemplateArgument>& chatTemplate,
    bool addGenerationPrompt, bool truncation, std::optional<int> maxLength,
    const std::optional<std::vector<ToolSpec>>& tools,
    const std::optional<ChatContext>& additionalContext) const {
    const std::string rendered =
        renderChatTemplate(messages, chatTemplate, addGenerationPrompt, tools, additionalContext);
    std::vector<int> ids = encode(rendered, false);
    if (!truncation) return ids;

    // Without maxLength the limit is the current length, which cuts nothing by itself. The smaller
    // of this and the model's limit holds: 10 ids with maxLength 8 and a model limit of 6 leave
    // the first 6.
    const std::int64_t limit = maxLength ? *maxLength : static_cast<std::int64_t>(ids.size());
    const std::int64_t modelLimit = tokenizerConfig_["modelMaxLength"].integer().value_or(limit);
    const std::int64_t n = std::min(limit, modelLimit);
    // Tested before the cast to size_t, which would turn a negative length into a huge one.
    if (n < 0) throw TokenizerError::chatTemplate("The truncation length must not be negative");
    if (n < static_cast<std::int64_t>(ids.size())) ids.resize(static_cast<std::size_t>(n));
    return ids;
}

} // namespace Tokenizers
