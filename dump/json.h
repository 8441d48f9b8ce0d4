// A JSON document written as it is made, so that a listing of any length
// takes no more memory than its largest member: every name and value is
// written by nlohmann::json (which escapes every string correctly), the
// brackets and commas around them by this writer. Each element of an array
// begins a new line, so that the document reads line by line too.
#ifndef DUMP_JSON_H_
#define DUMP_JSON_H_

#include <array>
#include <cstddef>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>

namespace dump {

using Json = nlohmann::ordered_json;

class JsonStream {
 public:
  // How deep objects and arrays may nest.
  static constexpr std::size_t kMaxDepth = 8;

  explicit JsonStream(std::FILE* to) : to_(to) {}

  // The next value (of the array in hand, or of the member named last) is
  // an object or an array, open until End.
  void BeginObject();
  // An object that begins with the members of `members`: nothing is
  // written unless all of them are.
  void BeginObject(const Json& members);
  void BeginArray();
  void End();
  // The name of the next member of the object in hand.
  void Key(std::string_view name);
  // A whole value.
  void Value(const Json& value);
  // Every member of object into the object in hand.
  void Members(const Json& object);
  void Member(std::string_view name, const Json& value) {
    Key(name);
    Value(value);
  }
  // Every member of object into the object in hand, all of them or (when
  // memory runs out while they are made) none.
  void MembersAtOnce(const Json& object);
  // Member(name, value) for a value already written as JSON text, asking
  // for no memory (for when it has run out).
  void RawMember(const char* name, const char* json);
  // The name of the next member, its value to follow as Raw text; asking
  // for no memory.
  void RawKey(const char* name);
  // Text straight onto the document, asking for no memory.
  void Raw(const char* text);
  // Closes objects and arrays until depth are open, asking for no memory.
  void CloseTo(std::size_t depth);
  std::size_t depth() const { return depth_; }

 private:
  void Separate();
  void Open(char closer, const char* opener);

  std::FILE* to_;
  std::array<char, kMaxDepth> closers_{};
  std::array<bool, kMaxDepth> empty_{};
  std::size_t depth_ = 0;
  bool after_key_ = false;
};

}  // namespace dump

#endif  // DUMP_JSON_H_
