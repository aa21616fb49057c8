/*
 * Pairs a plain value type with the one field list that maps it to JSON keys.
 */
#pragma once
// The receiver record as discovery answers it and an invitation takes it back.

#include <cstdint>
#include <optional>
#include <string>

#include "lumora/protocol/record.hpp"

namespace lumora::session::receivers {

struct Receiver {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> platform;
  std::optional<std::string> version;
  // Compares all six fields, so two records with the same id but a different port are unequal.
  friend bool operator==(const Receiver&, const Receiver&) = default;
};

// Stays in the namespace of `Receiver`, where argument-dependent lookup through the tag finds it;
// a new member needs its own entry here, and extra keys in the input are tolerated.
constexpr auto describe(json::Tag<Receiver>) {
  using R = Receiver;
  return json::record<R>("Receiver", json::field("id", &R::id), json::field("name", &R::name),
                         json::field("host", &R::host), json::field("port", &R::port),
                         json::field("platform", &R::platform), json::field("version", &R::version))
      .skip_unknown_keys();
}

}  // namespace lumora::session::receivers
