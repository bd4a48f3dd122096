/*
 * Builds the API description that is served, by parsing the named embedded JSON file and inlining,
 * recursively, every "$ref" that points to another embedded file. Each reference is resolved
 * against the folder of the file that holds it, and references starting with "#" stay as they are.
 * find_file and parse_file turn a missing file or bad JSON into std::invalid_argument naming the
 * file. openapi_document bundles once, on its first call, and keeps the indented text for the rest
 * of the run.
 */
#include "ov_server/web/openapi.hpp"

#include <filesystem>
#include <stdexcept>

namespace ov_server {

namespace {

using ov_core::Json;

const EmbeddedFile& find_file(std::string_view name, const std::vector<EmbeddedFile>& files) {
    for (const auto& f : files) {
        if (f.name == name) return f;
    }
    throw std::invalid_argument("The API description refers to " + std::string(name) +
                                ", which is not built in");
}

Json parse_file(const EmbeddedFile& file) {
    try {
        return Json::parse(file.content);
    } catch (const Json::parse_error& e) {
        throw std::invalid_argument(std::string(file.name) + ": " + e.what());
    }
}

void resolve(Json& value, const std::filesystem::path& folder,
             const std::vector<EmbeddedFile>& files, int depth) {
    // Depth grows only when a file reference is followed, not for nested arrays or objects, so
    // this bounds chains of files; files that refer to each other in a cycle would otherwise
    // recurse without end.
    if (depth > 16) throw std::invalid_argument("The API description's files refer in a circle");
    if (value.is_array()) {
        for (auto& item : value) resolve(item, folder, files, depth);
        return;
    }
    if (!value.is_object()) return;
    const auto ref = value.find("$ref");
    if (ref != value.end() && ref->is_string() &&
        !ref->get_ref<const std::string&>().starts_with('#')) {
        // With folder "docs" and a reference "../ov_core/schemas/event.json", normalising gives
        // "ov_core/schemas/event.json", the name the file is stored under; without it the lookup
        // would miss.
        const auto name = (folder / ref->get<std::string>()).lexically_normal();
        Json target = parse_file(find_file(name.generic_string(), files));
        // The inlined file's own references are relative to its folder, not to the referrer's.
        resolve(target, name.parent_path(), files, depth + 1);
        // The schema files name draft-04, whose keywords used there mean the same in the
        // description's own dialect; inside a document only its root may name a dialect.
        target.erase("$schema");
        // Members beside the reference (a description, say) stay and win.
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() != "$ref") target[it.key()] = it.value();
        }
        // The reference object is replaced whole, so its own members are not walked again.
        value = std::move(target);
        return;
    }
    for (auto it = value.begin(); it != value.end(); ++it)
        resolve(it.value(), folder, files, depth);
}

}  // namespace

Json bundle_document(std::string_view name, const std::vector<EmbeddedFile>& files) {
    Json document = parse_file(find_file(name, files));
    // Top-level references are relative to the document's folder, e.g. "docs" for
    // "docs/openapi.json".
    resolve(document, std::filesystem::path(name).parent_path(), files, 0);
    return document;
}

const std::string& openapi_document() {
    static const std::string text =
        bundle_document("docs/openapi.json", api_document_files()).dump(2) + "\n";
    return text;
}

}  // namespace ov_server
