#include "quillpost_net/url/builder.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

namespace quillpost_net::url {

void append_path_segment(Url& url, std::string_view segment) {
  const std::string encoded =
      boost::urls::encode(boost::core::string_view(segment.data(), segment.size()), boost::urls::pchars);
  if (!url.path.ends_with('/')) url.path += '/';
  url.path += encoded;
}

void set_query_pairs(Url& url, const form::Pairs& pairs) {
  if (pairs.empty()) {
    url.query.reset();
  } else {
    url.query = form::encode(pairs);
  }
}

void append_query_pair(Url& url, std::string_view name, std::string_view value) {
  std::string pair = form::encode_component(name) + "=" + form::encode_component(value);
  if (!url.query || url.query->empty()) {
    url.query = std::move(pair);
  } else {
    *url.query += "&" + pair;
  }
}

form::Pairs query_pairs(const Url& url) { return url.query ? form::decode(*url.query) : form::Pairs{}; }

}  // namespace quillpost_net::url
