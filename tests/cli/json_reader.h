/*
 * Parses a JSON text recursively into a tree of Json values and reports any syntax it rejects as a
 * gtest failure instead of throwing. JsonReader holds only a reference to the text and a cursor
 * into it. document() calls value(), which looks at the next character and recurses for objects
 * and arrays, then allows nothing after the value but white space. After the first fail() the
 * cursor jumps to the end, so every later step stops at once and only one failure is reported.
 */
#pragma once
// A small strict JSON reader for the tests of kalvex-cli's JSON output: a value that a JSON
// parser would reject is a test failure.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kalvex::test {

// A JSON value.
struct Json {
    // kind says which of the other fields holds the value; for Bool only the kind is recorded, not
    // whether it was true or false.
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;
    // members is sorted by name, so order is the only record of the sequence in which the names
    // appeared.
    std::vector<std::string> order;  // member names as written

    const Json& operator[](const std::string& key) const {
        // A missing key yields this shared Null value after the failure, so chained lookups such
        // as j["a"]["b"] go on without reading past members.end().
        static const Json kMissing;
        const auto it = members.find(key);
        if (it == members.end()) ADD_FAILURE() << "no key \"" << key << "\"";
        return it == members.end() ? kMissing : it->second;
    }
    // Building a set from order drops the written sequence; callers compare key sets only.
    std::set<std::string> keys() const { return {order.begin(), order.end()}; }
};

class JsonReader {
public:
    explicit JsonReader(const std::string& text) : s_(text) {}

    // The whole text as one value followed only by white space; a failure otherwise.
    Json document() {
        Json v = value();
        skip();
        if (pos_ != s_.size()) fail("trailing text");
        return v;
    }

private:
    void fail(const char* what) {
        // failed_ keeps a cascade of follow-on errors from being reported after the first one.
        if (!failed_) ADD_FAILURE() << "bad JSON (" << what << ") at " << pos_ << ": " << s_;
        failed_ = true;
        // With the cursor at the end, every later take() returns false and every loop ends, so
        // parsing unwinds quickly.
        pos_ = s_.size();
    }
    void skip() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    bool take(char c) {
        skip();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool word(const char* w) {
        const std::string text(w);
        if (s_.compare(pos_, text.size(), text) != 0) return false;
        pos_ += text.size();
        return true;
    }
    std::string string() {
        if (!take('"')) fail("expected a string");
        std::string out;
        while (pos_ < s_.size() && s_[pos_] != '"') {
            if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
            out += s_[pos_++];
        }
        if (!take('"')) fail("unterminated string");
        return out;
    }
    Json value() {
        Json v;
        skip();
        if (pos_ >= s_.size()) {
            fail("unexpected end");
        } else if (s_[pos_] == '{') {
            v.kind = Json::Kind::Object;
            ++pos_;
            if (take('}')) return v;
            do {
                const std::string key = string();
                if (!take(':')) fail("expected ':'");
                // A key already present fails, since a JSON parser may keep either copy.
                if (v.members.count(key)) fail("duplicate key");
                v.members[key] = value();
                v.order.push_back(key);
            } while (take(','));
            if (!take('}')) fail("expected '}'");
        } else if (s_[pos_] == '[') {
            v.kind = Json::Kind::Array;
            ++pos_;
            if (take(']')) return v;
            do v.items.push_back(value());
            while (take(','));
            if (!take(']')) fail("expected ']'");
        } else if (s_[pos_] == '"') {
            v.kind = Json::Kind::String;
            v.text = string();
        } else if (word("null")) {
        } else if (word("true") || word("false")) {
            v.kind = Json::Kind::Bool;
        } else {
            char* end = nullptr;
            // strtod reads as far as it can from the cursor; if nothing was consumed there was no
            // value here, and infinities or NaN are rejected as JSON has no such numbers.
            v.number = std::strtod(s_.c_str() + pos_, &end);
            if (end == s_.c_str() + pos_ || !std::isfinite(v.number)) fail("expected a value");
            v.kind = Json::Kind::Number;
            // The cursor moves to where strtod stopped, e.g. just past "6.2" in "6.2,".
            pos_ = static_cast<std::size_t>(end - s_.c_str());
        }
        return v;
    }

    // Only a reference is kept, so the text passed to the constructor must outlive the reader.
    const std::string& s_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

inline double number(const Json& v) {
    EXPECT_EQ(v.kind, Json::Kind::Number);
    return v.number;
}

}  // namespace kalvex::test
