/*
 * Checks the plain value types of the hub client: the raw names of RepoType, the JSON form of Repo
 * and the texts of HubClientError. The first two tests turn a value into text and back, then feed
 * in inputs that must be refused. The error test runs a table that pairs factory functions with
 * the expected kind and exact message. The tests share no state and need no server.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Hub/HubRepo.h"

using Hub::HubClientError;
using Hub::HubClientErrorKind;
using Hub::Repo;
using Hub::RepoType;

TEST(RepoType, RawValues) {
    for (const RepoType type : {RepoType::models, RepoType::datasets, RepoType::spaces}) {
        EXPECT_EQ(Hub::repoTypeFromRawValue(Hub::rawValue(type)), type);
    }
    EXPECT_EQ(Hub::rawValue(RepoType::datasets), "datasets");
    // Matching is exact: wrong case, a missing letter, a trailing space and the empty string give
    // nullopt, not a default type.
    for (const char* text : {"Models", "model", "", "spaces ", "DATASETS"}) {
        EXPECT_EQ(Hub::repoTypeFromRawValue(text), std::nullopt) << text;
    }
}

TEST(Repo, CodingRoundTrip) {
    const Repo repo("owner/name", RepoType::models);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    ASSERT_TRUE(repo.encode(writer));
    // The raw text is compared, so the key order, id before type, and the absence of spaces are
    // part of the check.
    EXPECT_STREQ(buffer.GetString(), R"({"id":"owner/name","type":"models"})");
    EXPECT_EQ(Repo::decode(Json::parse(buffer.GetString())), repo);
    // Decoding goes by key name, so a different order and an unknown key make no difference.
    EXPECT_EQ(Repo::decode(Json::parse(R"({"type":"spaces","id":"a/b","extra":1})")),
              Repo("a/b", RepoType::spaces));

    // Each input breaks one rule: no type, no id, a number as id, a type in the wrong case, and an
    // array in place of an object.
    for (const char* bad : {R"({"id":"a/b"})", R"({"type":"models"})", R"({"id":1,"type":"models"})",
                            R"({"id":"a/b","type":"Models"})", R"(["a/b","models"])"}) {
        EXPECT_THROW(Repo::decode(Json::parse(bad)), Hub::DecodingError) << bad;
    }
}

TEST(HubClientError, Texts) {
    const std::runtime_error cause("connection reset");
    struct Case {
        HubClientError error;
        HubClientErrorKind kind;
        const char* text;
    };
    // The jsonSerialization message comes back without a prefix, and its percent sign must
    // survive, which would fail if the text were used as a printf format.
    const Case cases[] = {
        {HubClientError::httpStatusCode(404), HubClientErrorKind::httpStatusCode,
         "HTTP error with status code: 404"},
        {HubClientError::jsonSerialization("/x/config.json", "Bad JSON: 50%d"),
         HubClientErrorKind::jsonSerialization, "Bad JSON: 50%d"},
        {HubClientError::downloadError("timeout"), HubClientErrorKind::downloadError,
         "Download failed: timeout"},
        {HubClientError::fileNotFound("a.bin"), HubClientErrorKind::fileNotFound, "File not found: a.bin"},
        {HubClientError::networkError(cause), HubClientErrorKind::networkError,
         "Network error: connection reset"},
        {HubClientError::resourceNotFound("r"), HubClientErrorKind::resourceNotFound,
         "Resource not found: r"},
        {HubClientError::configurationMissing("tokenizer.json"), HubClientErrorKind::configurationMissing,
         "Required configuration file missing: tokenizer.json"},
        {HubClientError::fileSystemError(std::make_exception_ptr(std::runtime_error("disk full"))),
         HubClientErrorKind::fileSystemError, "File system error: disk full"},
        {HubClientError::parseError("p"), HubClientErrorKind::parseError, "Parse error: p"},
        {HubClientError::authorizationRequired(), HubClientErrorKind::authorizationRequired,
         "Authentication required. Please provide a valid hub token."},
        {HubClientError::parse(), HubClientErrorKind::parse, "Failed to parse server response."},
        {HubClientError::unexpectedError(), HubClientErrorKind::unexpectedError,
         "An unexpected error occurred."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.errorDescription(), c.text);
        EXPECT_EQ(c.error.localizedDescription(), c.text);
    }
    EXPECT_EQ(HubClientError::httpStatusCode(503).statusCode(), 503);
    EXPECT_EQ(HubClientError::jsonSerialization("/x/config.json", "m").fileURL(), "/x/config.json");
    // The accessor returns the bare argument, without the prefix that the description adds.
    EXPECT_EQ(HubClientError::configurationMissing("c.json").text(), "c.json");

    // A wrapped hub error contributes its own localized description.
    const auto nested =
        HubClientError::networkError(std::make_exception_ptr(HubClientError::unexpectedError()));
    EXPECT_STREQ(nested.what(), "Network error: An unexpected error occurred.");
    EXPECT_TRUE(nested.underlyingError());
}
