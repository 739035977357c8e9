// A public-folder web server of a test's own: a tree of folders with their
// replica lists, answers scripted per request, every request recorded.
#pragma once
#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "exchange/ex2000_mu.h"
#include "utl/digest.h"

// Plays a web server from memory. Open appends a record to log, SetRequestHeader and Send fill in
// that last record, and Send leaves _status and _text for the getters to read, so Open has to come
// before either of them. An answer scripted for the same method and URL is used first; otherwise
// _answer builds the body from folders and children, which add fills. A PROPPATCH can rewrite a
// folder's replicas, and a later PROPFIND then returns the new list. Replica lists travel as
// Base64 of NUL-terminated names, written by pf_list and read by pf_stores.
inline std::string pf_list(const std::vector<std::string>& stores) {
  std::string joined;
  for (const auto& s : stores) joined += s + '\0';
  utl_stream_c out;
  base64_encode_block(joined.data(), joined.size(), out);
  return out.c_str();
}

inline std::vector<std::string> pf_stores(const std::string& base64) {
  utl_stream_c text(base64.c_str(), base64.size());
  // n goes in as the room in bytes and comes back as the decoded length, which the resize below
  // trims to.
  size_t n = base64_c::decoded_size_max(base64.size());
  std::string bytes(n, '\0');
  if (!base64_c::decode(text, bytes.data(), &n)) return {{"undecodable"}};
  bytes.resize(n);
  std::vector<std::string> out;
  for (size_t at = 0; at < bytes.size();) {
    const size_t end = bytes.find('\0', at);
    out.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The public-folder server: folders by permanent URL, children by parent URL.
class pf_server_c : public pf_http_request_i {
 public:
  struct folder_s {
    std::string name;
    std::string url;
    std::string replicas;  // Base64
    std::vector<std::string> children;
  };
  struct request_s {
    std::string method, url, body;
    std::map<std::string, std::string> headers;
    std::string agent;
  };
  // Left at its defaults, an answer means "let the folder itself reply"; see Send.
  struct answer_s {
    long status = 207;
    std::string text;  // replaces the body
  };

  std::string add(const std::string& parent, const std::string& name, const std::vector<std::string>& stores,
                  const std::string& url = "") {
    // The number is the count of folders so far plus one, so the first folder added without a url
    // ends in "-FlatUrlSpace-/1/".
    const std::string u = url.empty() ? base + "-FlatUrlSpace-/" + std::to_string(folders.size() + 1) + "/" : url;
    folders[u] = {name, u, pf_list(stores), {}};
    children[parent].push_back(u);
    return u;
  }
  // The next answers to method on url, before the folder's own.
  void script(const std::string& method, const std::string& url, std::vector<answer_s> answers) {
    // Appending lets repeated calls for one method and url queue up and play in order.
    auto& q = scripted[method + " " + url];
    q.insert(q.end(), answers.begin(), answers.end());
  }
  std::vector<std::string> of(const std::string& method) const {
    std::vector<std::string> out;
    for (const auto& r : log)
      if (r.method == method) out.push_back(r.url);
    return out;
  }

  int32_t SetTimeouts(int32_t, int32_t, int32_t, int32_t) override { return 0; }
  int32_t Open(const std::string& method, const std::string& url, const char* agent) override {
    log.push_back({method, url, "", {}, agent ? agent : ""});
    return 0;
  }
  int32_t SetRequestHeader(const char* name, const char* value) override {
    log.back().headers[name] = value;
    return 0;
  }
  int32_t Send(const std::string& body) override {
    request_s& r = log.back();
    r.body = body;
    ++sends[r.method + " " + r.url];
    bodies.push_back(body);
    auto& q = scripted[r.method + " " + r.url];
    if (!q.empty()) {
      _status = q.front().status;
      _text = q.front().text;
      q.pop_front();
      // A scripted 207 without text is used up but falls through to the folder's own answer.
      // Scripting {207, ""} and then {503, ""} thus gives one normal reply followed by one failure
      // with an empty body.
      if (_status != 207 || !_text.empty()) return 0;
    }
    _status = 207;
    _text = _answer(r);
    return 0;
  }
  int32_t get_Status(long* status) override {
    *status = _status;
    return 0;
  }
  int32_t get_StatusText(std::string* text) override {
    *text = _status == 207 ? "Multi-Status" : _status == 503 ? "Service Unavailable" : "";
    return 0;
  }
  int32_t get_ResponseText(std::string* text) override {
    *text = _text;
    return 0;
  }

  // Where new folders' permanent URLs go.
  std::string base = "http://EXCH2:80/ExAdmin/Admin/corp.example/";
  std::map<std::string, folder_s> folders;
  std::map<std::string, std::vector<std::string>> children;
  std::map<std::string, std::deque<answer_s>> scripted;
  std::map<std::string, int> sends;
  std::vector<request_s> log;
  std::vector<std::string> bodies;

 private:
  std::string _answer(const request_s& r) {
    if (r.method == "SEARCH") {
      std::string out =
          "<?xml version=\"1.0\"?><a:multistatus xmlns:a=\"DAV:\" xmlns:d=\"http://schemas.microsoft.com/exchange/\" "
          "xmlns:e=\"http://schemas.microsoft.com/mapi/proptag/\">";
      // An unknown parent gives a multistatus with no responses, not an error.
      for (const std::string& c : children[r.url]) {
        const folder_s& f = folders[c];
        // children[f.url] may insert an entry while the loop walks children[r.url]; std::map keeps
        // references to its other elements valid, so the loop is not disturbed.
        out += "<a:response><a:href>" + f.url + "</a:href><a:propstat><a:prop><d:permanenturl>" + f.url +
               "</d:permanenturl><e:0x360A000B>" + (children[f.url].empty() ? "0" : "1") +
               "</e:0x360A000B><a:displayname>" + f.name + "</a:displayname></a:prop></a:propstat></a:response>";
      }
      return out + "</a:multistatus>";
    }
    auto f = folders.find(r.url);
    // Send has already set 207, so an unknown folder shows as an empty body, not as an error
    // status.
    if (f == folders.end()) return "";
    if (r.method == "PROPFIND")
      return "<?xml version=\"1.0\"?><a:multistatus xmlns:a=\"DAV:\" xmlns:d=\"http://schemas.microsoft.com/mapi/"
             "proptag/\"><a:response><a:propstat><a:prop><d:0x66980102>" +
             f->second.replicas + "</d:0x66980102></a:prop></a:propstat></a:response></a:multistatus>";
    if (r.method == "PROPPATCH") {
      // The match is on these literal prefixes. A body written with others leaves the replicas
      // unchanged and still gets the empty multistatus.
      const std::string open = "b:dt=\"bin.base64\">", close = "</d:0x66980102>";
      const size_t a = r.body.find(open), b = r.body.find(close);
      if (a != std::string::npos && b != std::string::npos) f->second.replicas = r.body.substr(a + open.size(), b - a - open.size());
      return "<?xml version=\"1.0\"?><a:multistatus xmlns:a=\"DAV:\"/>";
    }
    return "";
  }
  long _status = 207;
  std::string _text;
};

