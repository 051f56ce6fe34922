// Helpers of the catalog reader tables: catalog texts built from short
// pieces, and one-line views of what a read appended, so each table row says
// what it expects in a few words.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "device/core/device_info.h"
#include "device/packages/catalog_model.h"
#include "device/packages/tests/catalog_invariants.h"

namespace catalog_test {

using vorn::CatalogPackage;
using vorn::CatalogVersion;

// Three digests the views show by letter.
inline const std::string kShaA(64, 'a');
inline const std::string kShaB(64, 'b');
inline const std::string kShaC = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// {"url":..,"sha256":..,"size":..}; `size` is JSON text, "" leaves it out.
inline std::string asset(const std::string& url, const std::string& sha, const std::string& size = "") {
    std::string out = "{\"url\":\"" + url + "\",\"sha256\":\"" + sha + "\"";
    if (!size.empty()) out += ",\"size\":" + size;
    return out + "}";
}

// What one read gave: the packages it appended (after the one placed in the
// list before), or its error.
struct Read {
    bool ok = false;
    std::string error;
    std::vector<CatalogPackage> packages;
};

using Reader = std::function<bool(std::vector<CatalogPackage>&, std::string&)>;

// Runs a reader on a list that already holds one package and an error text
// that holds an older message: a good read keeps both, a refused one
// replaces the text and appends nothing.
inline Read runReader(const Reader& reader, const std::string& source, const std::string& baseFolder) {
    std::vector<CatalogPackage> list(1);
    list[0].id = "earlier";
    std::string error = "older message";
    Read r;
    r.ok = reader(list, error);
    EXPECT_FALSE(list.empty());
    if (list.empty()) return r;
    EXPECT_EQ(list[0].id, "earlier");
    if (r.ok) {
        EXPECT_EQ(error, "older message");
    } else {
        EXPECT_NE(error, "older message");
        EXPECT_EQ(list.size(), 1u) << "a refused catalog appended packages";
        r.error = error;
    }
    r.packages.assign(list.begin() + 1, list.end());
    for (const CatalogPackage& p : r.packages)
        EXPECT_EQ(vorn::testing::brokenRule(p, source, baseFolder), "") << p.id;
    return r;
}

using View = std::string (*)(const CatalogPackage&);

inline std::string digestName(const std::string& sha) {
    if (sha == kShaA) return "A";
    if (sha == kShaB) return "B";
    if (sha == kShaC) return "C";
    return sha;
}

// A read shown through a view: "error: <text>", "-" for no package, or each
// package's view joined by " | ".
inline std::string show(const Read& r, View view) {
    if (!r.ok) return "error: " + r.error;
    if (r.packages.empty()) return "-";
    std::string out;
    for (const CatalogPackage& p : r.packages) {
        if (!out.empty()) out += " | ";
        out += view(p);
    }
    return out;
}

inline std::string ids(const CatalogPackage& p) { return p.id; }
inline std::string folders(const CatalogPackage& p) { return p.id + "=" + p.folder; }
inline std::string people(const CatalogPackage& p) { return p.id + ": " + p.manufacturer + "/" + p.author; }
inline std::string meta(const CatalogPackage& p) {
    return p.id + ": " + p.name + ";" + p.kind + ";" + p.summary + ";" + p.license + ";" + p.homepage + ";" +
           p.screenshot;
}
inline std::string tags(const CatalogPackage& p) {
    std::string out = p.id + ":";
    for (std::size_t i = 0; i < p.tags.size(); ++i) out += (i ? "," : " ") + p.tags[i];
    return out;
}
// "*" marks a beta version.
inline std::string versions(const CatalogPackage& p) {
    std::string out = p.id + ":";
    for (const CatalogVersion& v : p.versions) out += " " + v.version + (v.beta ? "*" : "");
    return out;
}
// Per version: text, url or "local " path, digest letter, size.
inline std::string files(const CatalogPackage& p) {
    std::string out = p.id + ":";
    for (std::size_t i = 0; i < p.versions.size(); ++i) {
        const CatalogVersion& v = p.versions[i];
        out += (i ? ", " : " ") + v.version + " " + (v.url.empty() ? "local " + v.localFile : v.url) + " " +
               digestName(v.sha256) + " " + std::to_string(v.size);
    }
    return out;
}
// Release facts besides the file: date and notes.
inline std::string notes(const CatalogPackage& p) {
    std::string out = p.id + ":";
    for (const CatalogVersion& v : p.versions) out += " " + v.version + "[" + v.date + ";" + v.notes + "]";
    return out;
}
// The version offered without and with betas, "-" for none.
inline std::string latest(const CatalogPackage& p) {
    const CatalogVersion* stable = p.latestVersion(false);
    const CatalogVersion* any = p.latestVersion(true);
    return p.id + ": " + (stable ? stable->version : "-") + "/" + (any ? any->version : "-");
}

// One row of a reader table: the expectations for the 32-bit and the 64-bit
// CPU kind (an empty arm64 text means the same as arm32).
struct Case {
    std::string name;
    std::string catalog;
    View view;
    std::string arm32;
    std::string arm64;
    std::string baseFolder;

    Case(std::string name, std::string catalog, View view, std::string arm32, std::string arm64 = "",
         std::string baseFolder = "")
        : name(std::move(name)), catalog(std::move(catalog)), view(view), arm32(std::move(arm32)),
          arm64(std::move(arm64)), baseFolder(std::move(baseFolder)) {}
};

// Parameters print as their row's name, not as bytes.
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

inline const std::string& expected(const Case& c, vorn::CpuKind cpu) {
    return cpu == vorn::kCpuArm64 && !c.arm64.empty() ? c.arm64 : c.arm32;
}

inline std::string caseName(const ::testing::TestParamInfo<std::tuple<Case, vorn::CpuKind>>& info) {
    return std::get<0>(info.param).name + "_" + vorn::cpuName(std::get<1>(info.param));
}

}  // namespace catalog_test
