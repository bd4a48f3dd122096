// The examples of docs/query.md, run against the sample buckets the document itself lists.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "memory_source.hpp"
#include "ov_query/errors.hpp"
#include "ov_query/functions.hpp"
#include "ov_query/query.hpp"
#include "tests/support/markdown.hpp"

namespace test_docs {

using ov_query_testing::Json;

using Block = ov_testing::FencedBlock;
using ov_testing::fenced_blocks;

// OV_QUERY_DOC is the document's path, given when the tests are built; the test fails at once if
// it cannot be opened.
TEST(QueryDocs, EveryExampleGivesTheResultShown) {
    std::ifstream file(OV_QUERY_DOC);
    ASSERT_TRUE(file) << OV_QUERY_DOC;
    std::stringstream doc;
    doc << file.rdbuf();
    const auto blocks = fenced_blocks(doc.str());

    // ```sample: {"period": "start/end", "buckets": {id: {"type", "hostname", "events"}}}
    ov_query_testing::MemorySource source;
    std::vector<ov_query::Period> periods;
    int examples = 0;
    std::string documented_functions;
    // Blocks are taken in document order: a sample block sets the period and buckets for every
    // query block after it, and each query block is checked against the block that follows it.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        if (b.lang == "sample") {
            const Json sample = Json::parse(b.text);
            // A sample holds one period, and each one replaces the previous period; buckets pile
            // up in the same source across samples.
            periods = {ov_query::parse_period(sample["period"].get<std::string>())};
            for (const auto& [id, bucket] : sample["buckets"].items()) {
                source.add_bucket(id, bucket["type"], bucket["hostname"]);
                for (const Json& e : bucket["events"]) source.add(id, ov_core::Event::from_json(e));
            }
        }
        if (b.lang != "query") continue;
        SCOPED_TRACE("example at line " + std::to_string(b.line));
        // All query texts are gathered for the check, at the end, that every function is shown.
        documented_functions += b.text;
        // A query block must not be the last block, since the block after it holds the expected
        // outcome.
        ASSERT_LT(i + 1, blocks.size());
        const Block& expected = blocks[i + 1];
        ASSERT_FALSE(periods.empty()) << "no sample before the first example";
        if (expected.lang == "result") {
            const Json got = Json::parse(ov_query::run_query(b.text, periods, source));
            // run_query answers with a list of one result per period; there is one period here, so
            // item 0 is compared.
            EXPECT_TRUE(ov_core::json_equal(got.at(0), Json::parse(expected.text)))
                << "got " << ov_core::to_json_text(got.at(0));
        } else if (expected.lang == "error") {
            try {
                ov_query::run_query(b.text, periods, source);
                ADD_FAILURE() << "no error";
            } catch (const ov_query::QueryError& e) {
                // A fenced block's text ends with a newline, so one is added to the message before
                // comparing.
                EXPECT_EQ(std::string(e.what()) + "\n", expected.text);
            }
        } else {
            ADD_FAILURE() << "a query block must be followed by a result or error block";
        }
        ++examples;
    }
    // At least 10 examples must be found, so a document whose blocks are not recognized fails
    // rather than passing with nothing checked.
    EXPECT_GE(examples, 10);
    // Every function of the table appears in at least one example.
    for (const auto& f : ov_query::all_functions()) {
        // Each name is searched as a call, the name followed by "(", anywhere in the gathered
        // example texts.
        EXPECT_NE(documented_functions.find(std::string(f.name) + "("), std::string::npos)
            << f.name << " has no example";
    }
}

}  // namespace test_docs
