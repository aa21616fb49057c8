#pragma once
// Collects sample records under names and writes them with the product's JSON writer as one
// object {"Name": [sample, ...], ...}: the output of the sample programs that the interface page's
// type checks read.

#include <string>
#include <string_view>
#include <vector>

#include "lumora/protocol/json.hpp"
#include "lumora/protocol/record.hpp"

namespace lumora::testing {

class JsonSamples {
 public:
  template <class T, class... More>
  JsonSamples& add(std::string_view name, const T& first, const More&... more) {
    return add(name, std::vector<T>{first, more...});
  }
  template <class T>
  JsonSamples& add(std::string_view name, const std::vector<T>& samples) {
    out_ += out_.empty() ? "{" : ",";
    json::write_string(out_, name);
    out_ += ":";
    json::encode(out_, samples);
    return *this;
  }
  std::string text() const { return (out_.empty() ? "{" : out_) + "}"; }

 private:
  std::string out_;
};

}  // namespace lumora::testing
