// The building blocks' examples of docs/query.md, run by the real query service over the
// document's sample buckets, on a server whose host name is "laptop".
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ov_core/json.hpp"
#include "ov_server/api/api.hpp"
#include "ov_server/api/query.hpp"
#include "ov_server/store/settings_store.hpp"
#include "ov_server/store/storage.hpp"
#include "tests/support/markdown.hpp"
#include "tests/support/temp_home.hpp"

namespace test_query_docs {

using ov_core::Json;

// The document's fenced blocks are walked in order, so each "sample" block loads its buckets and
// sets the period used by every "blocks" example after it, until the next sample replaces the
// period.
TEST(QueryDocs, EveryBuildingBlockExampleGivesTheResultShown) {
    std::ifstream file(OV_QUERY_DOC);
    ASSERT_TRUE(file) << OV_QUERY_DOC;
    std::stringstream doc;
    doc << file.rdbuf();
    const auto blocks = ov_testing::fenced_blocks(doc.str());

    ov_server::Storage storage(ov_testing::fresh_dir("db") / "docs.sqlite");
    ov_server::SettingsStore settings(storage.path());
    ov_server::QueryService queries(storage, {}, "laptop", &settings);
    const ov_server::Api api(storage, {"laptop", "0", "d", true}, &queries, &settings);
    std::string period;
    int examples = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto& b = blocks[i];
        if (b.lang == "sample") {
            // A sample's JSON gives one period and a map from bucket id to its type, hostname and
            // events; each bucket is created and filled before any later example is run against
            // it.
            const Json sample = Json::parse(b.text);
            period = sample["period"];
            for (const auto& [id, bucket] : sample["buckets"].items()) {
                storage.create_bucket({id, bucket["type"], "docs", bucket["hostname"], 0, 0});
                std::vector<ov_core::Event> events;
                for (const Json& e : bucket["events"])
                    events.push_back(ov_core::Event::from_json(e));
                storage.insert_events(id, events);
            }
        }
        if (b.lang != "blocks") continue;
        SCOPED_TRACE("example at line " + std::to_string(b.line));
        // Each "blocks" example must be followed directly by its "result" block; the bounds check
        // stops an example at the end of the document from reading past the last block.
        ASSERT_LT(i + 1, blocks.size());
        ASSERT_EQ(blocks[i + 1].lang, "result");
        Json body = {{"timeperiods", {period}}, {"query", b.text}};
        // An example whose text opens with "# host: " sends the rest of that first line as the
        // body's host, so "# host: laptop\n..." gives "laptop"; otherwise the body carries no
        // host.
        if (b.text.starts_with("# host: ")) body["host"] = b.text.substr(8, b.text.find('\n') - 8);
        const auto r = api.handle({"POST", {"query"}, {}, ov_core::to_json_text(body)});
        ASSERT_EQ(r.status, 200) << r.body;
        // Only one period is sent, so the answer array holds a single result, taken at index 0.
        const Json got = Json::parse(r.body).at(0);
        EXPECT_TRUE(ov_core::json_equal(got, Json::parse(blocks[i + 1].text)))
            << "got " << ov_core::to_json_text(got);
        ++examples;
    }
    // At least three examples must have been checked, so a document whose fences lost their
    // languages cannot pass with nothing run.
    EXPECT_GE(examples, 3);
}

}  // namespace test_query_docs
