#pragma once
// String identifiers that tie records together. Each kind is its own type so an
// AgentID can never be passed where a TurnID is wanted; all share one coding
// (a JSON string) and one ordering (byte order of the raw text).
#include <compare>
#include <functional>
#include <string>

namespace kelvo {

// A random version-4 UUID in lower-case canonical form (36 characters).
std::string makeUUIDv4();

template <class Kind>
struct TypedID {
  std::string rawValue;

  TypedID() = default;
  explicit TypedID(std::string raw) : rawValue(std::move(raw)) {}

  static TypedID make() { return TypedID(makeUUIDv4()); }
  const std::string& description() const { return rawValue; }

  friend bool operator==(const TypedID&, const TypedID&) = default;
  friend std::strong_ordering operator<=>(const TypedID& a, const TypedID& b) {
    return a.rawValue.compare(b.rawValue) <=> 0;
  }
};

template <class T>
struct IsTypedID : std::false_type {};
template <class Kind>
struct IsTypedID<TypedID<Kind>> : std::true_type {};

// Tags only; kept in their own namespace so record types may use the names
// (`TaskKind` and `QuestionKind` are record enums).
namespace idkind {
struct Agent;
struct Turn;
struct Question;
struct Model;
struct Task;
struct Device;
}  // namespace idkind

using AgentID = TypedID<idkind::Agent>;
using TurnID = TypedID<idkind::Turn>;
using QuestionID = TypedID<idkind::Question>;
using ModelID = TypedID<idkind::Model>;
using TaskID = TypedID<idkind::Task>;
using DeviceID = TypedID<idkind::Device>;

}  // namespace kelvo

template <class Kind>
struct std::hash<kelvo::TypedID<Kind>> {
  size_t operator()(const kelvo::TypedID<Kind>& id) const noexcept {
    return std::hash<std::string>{}(id.rawValue);
  }
};
