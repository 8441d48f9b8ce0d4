// The streaming JSON writer.
#include "dump/json.h"

#include <cassert>
#include <string>

namespace dump {
namespace {

std::string Dump(const Json& value) {
  // Strings here are UTF-8 or ASCII already; should a byte slip through
  // that is not, it is replaced rather than left to end the run.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

void JsonStream::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!empty_[depth_ - 1]) std::fputc(',', to_);
  empty_[depth_ - 1] = false;
  if (closers_[depth_ - 1] == ']') std::fputc('\n', to_);
}

void JsonStream::Open(char closer, const char* opener) {
  assert(depth_ < kMaxDepth);
  Separate();
  std::fputs(opener, to_);
  closers_[depth_] = closer;
  empty_[depth_] = true;
  ++depth_;
}

void JsonStream::BeginObject() { Open('}', "{"); }

void JsonStream::BeginObject(const Json& members) {
  assert(members.is_object());
  std::string text = Dump(members);
  text.pop_back();  // the closing brace
  Open('}', text.c_str());
  empty_[depth_ - 1] = members.empty();
}

void JsonStream::BeginArray() { Open(']', "["); }

void JsonStream::End() {
  assert(depth_ > 0);
  --depth_;
  std::fputc(closers_[depth_], to_);
  if (depth_ == 0) std::fputc('\n', to_);
}

void JsonStream::Key(std::string_view name) {
  const std::string text = Dump(Json(name));
  Separate();
  std::fputs(text.c_str(), to_);
  std::fputc(':', to_);
  after_key_ = true;
}

void JsonStream::Value(const Json& value) {
  const std::string text = Dump(value);
  Separate();
  std::fputs(text.c_str(), to_);
}

void JsonStream::Members(const Json& object) {
  for (const auto& [name, value] : object.items()) Member(name, value);
}

void JsonStream::MembersAtOnce(const Json& object) {
  assert(object.is_object());
  if (object.empty()) return;
  const std::string text = Dump(object);
  Separate();
  // The members without the braces around them.
  std::fwrite(text.data() + 1, 1, text.size() - 2, to_);
}

void JsonStream::Raw(const char* text) { std::fputs(text, to_); }

void JsonStream::RawKey(const char* name) {
  Separate();
  std::fputc('"', to_);
  std::fputs(name, to_);
  std::fputs("\":", to_);
}

void JsonStream::RawMember(const char* name, const char* json) {
  RawKey(name);
  std::fputs(json, to_);
}

void JsonStream::CloseTo(std::size_t depth) {
  // A name written without its value yet gets one, so the text stays JSON.
  if (after_key_) {
    std::fputs("null", to_);
    after_key_ = false;
  }
  while (depth_ > depth) End();
}

}  // namespace dump
