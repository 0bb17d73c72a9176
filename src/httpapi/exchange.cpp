// Inbound frames, automatic replies, verification, delivery and sending, and the frames and
// peers routes.
#include <algorithm>
#include <charconv>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "httpapi/respond.hpp"
#include "httpapi/service.hpp"
#include "httpapi/service_detail.hpp"
#include "jws/jws.hpp"

namespace velk::httpapi {

namespace {

// Peers in their browser form, members in the order of their names.
void WritePeer(base::JsonWriter& w, const peers::Peer& p) {
  // Keys are written in alphabetical order. kid is sent empty whenever HasKey is false, whatever
  // p.kid holds.
  w.BeginObject()
      .Key("address").String(p.address)
      .Key("has_key").Bool(p.HasKey())
      .Key("kid").String(p.HasKey() ? p.kid : "")
      .Key("last_seen").String(p.last_seen.Format())
      .Key("name").String(p.name)
      .Key("node_id").String(p.node_id)
      .Key("public_key_pem").String(p.public_key_pem)
      .EndObject();
}

}  // namespace

// Parsing is checked first, so a garbled token is invalid even for a peer with no stored key. The
// no-key result appears only for a parsable token.
std::string Service::Verify(std::string_view address, std::string_view jwt) const {
  auto token = jws::Parse(jwt);
  if (!token) return std::string(frames::kInvalid);
  auto key = cfg_.peers->KeyFor(address);
  if (!key) return std::string(frames::kNoKey);
  return token->Verify(*key) ? std::string(frames::kValid) : std::string(frames::kInvalid);
}

// Recomputes the verification of each received signed frame against the current peer keys; it is
// called after a peer is saved, deleted or given a fetched key. Changes are collected during Each
// and written afterwards, so the store is not modified while it is being walked.
void Service::Reverify() {
  std::vector<std::pair<std::string, std::string>> changes;
  cfg_.frames->Each([&](const frames::Frame& f) {
    // Sent frames keep their self verification, and frames with no token text have nothing to
    // check.
    if (f.direction != frames::kReceived || f.jwt.empty()) return;
    std::string v = Verify(f.peer.address, f.jwt);
    if (v != f.verification) changes.emplace_back(f.id, v);
  });
  for (const auto& [id, v] : changes) cfg_.frames->SetVerification(id, v);
}

void Service::HandleInbound(Call& c) {
  const https::Request& req = c.request();
  // The trimmed body is the whole token; no JSON wrapper is expected around it.
  std::string text(base::TrimSpace(req.body));

  // The sender: the address it advertises, else the connection's host with our own port.
  frames::Frame f;
  f.direction = frames::kReceived;
  std::string from = WithPort(req.Header("X-VELK-From"));
  if (!from.empty()) {
    f.peer.address = from;
    f.peer.address_source = frames::kAdvertised;
  } else {
    // remote_addr is host:port, so the connection's source port is dropped before WithPort adds
    // ours. If it does not split, the whole remote_addr gets the port.
    auto hp = detail::SplitHostPort(req.remote_addr);
    f.peer.address = WithPort(hp ? hp->first : req.remote_addr);
    f.peer.address_source = frames::kInferred;
  }
  f.peer.name = cfg_.peers->NameFor(f.peer.address);
  f.peer.node_id = std::string(base::TrimSpace(req.Header("X-VELK-Node")));
  f.peer.remote_addr = req.remote_addr;
  f.jwt = text;
  f.unread = true;
  // Both the 202 and the 400 answer carry this node's label.
  https::Headers headers{{"X-VELK-Node", cfg_.identity->Label()}};

  auto token = jws::Parse(text);
  // An unparsable token is still logged as an invalid frame, with the raw text as payload and a
  // 400 transport. The responder is still asked about it before the sender gets its 400.
  if (!token) {
    f.verification = frames::kInvalid;
    f.payload = text;
    f.trans = frames::Transport{400, token.error().Text()};
    // A failure to store the frame is only logged; the sender is answered regardless.
    if (auto st = cfg_.frames->Add(f); !st) cfg_.logger->Logf("frame log: {}", st.error().Text());
    cfg_.logger->Logf("rejected frame from {}: {}", req.remote_addr, token.error().Text());
    RespondTo(f);
    auto res = ErrorResponse(400, token.error().Text());
    res.headers.insert(res.headers.end(), headers.begin(), headers.end());
    c.Reply(std::move(res));
    return;
  }
  f.verification = Verify(f.peer.address, text);
  f.payload = token->payload;
  if (auto st = cfg_.frames->Add(f); !st) cfg_.logger->Logf("frame log: {}", st.error().Text());
  // The peer is remembered for every parsable token, whatever the verification outcome.
  cfg_.peers->Remember(f.peer.address, f.peer.node_id);
  cfg_.logger->Logf("received {} {} from {} ({})", f.record_type, f.record_direction, f.peer.address,
                    f.verification);
  // RespondTo only posts a task, so the 202 below does not wait for any automatic reply.
  RespondTo(f);
  base::JsonWriter w;
  w.BeginObject().Key("node").String(cfg_.identity->Label()).Key("received").String(f.id).EndObject();
  auto res = JsonResponse(202, w.Take());
  res.headers.insert(res.headers.end(), headers.begin(), headers.end());
  c.Reply(std::move(res));
}

void Service::RespondTo(const frames::Frame& frame) {
  if (cfg_.responder == nullptr) return;
  // The frame is captured by copy because the caller's frame ends when the handler returns.
  PostTask([this, frame] {
    std::optional<std::string> reply = cfg_.responder->Respond(frame);
    if (!reply) return;
    // The reply goes back to the address the frame came from, keeps its address source, and
    // carries the frame's id as in_reply_to.
    Deliver(frame.peer.address, frame.peer.address_source, frame.id, std::move(*reply),
            client::Context::WithTimeout(client::kTimeout),
            [this, frame](Delivery d) {
              if (d.error) {
                cfg_.logger->Logf("auto-reply to {}: {}", frame.peer.address, d.error->Text());
              } else {
                cfg_.logger->Logf("auto-replied {} to {}", d.frame->record_type, frame.peer.address);
              }
              // Replied runs on both failure and success. reply is null only when signing failed,
              // because Deliver then produces no frame.
              cfg_.responder->Replied(frame, d.frame ? &*d.frame : nullptr, d.error ? &*d.error : nullptr);
            });
  });
}

void Service::HandleFrameList(Call& c) {
  std::string direction = c.Query("direction");
  std::string peer = peers::NormalizeAddress(c.Query("peer"));
  // limit stays 0 unless the whole query value is a decimal int, optionally preceded by a plus
  // sign. "+20" gives 20, "-5" gives -5, and "20x", "" or an overflowing number give 0.
  int limit = 0;
  {
    std::string text = c.Query("limit");
    const char* b = text.data();
    const char* e = b + text.size();
    // from_chars does not accept a leading plus, so it is skipped here by hand.
    if (b != e && *b == '+') ++b;
    int v = 0;
    auto r = std::from_chars(b, e, v);
    if (b != e && r.ec == std::errc() && r.ptr == e) limit = v;
  }
  base::JsonWriter w;
  w.BeginObject().Key("frames").BeginArray();
  for (const auto& m : cfg_.frames->List(direction, peer, limit)) frames::WriteJson(w, m);
  w.EndArray().Key("peers").BeginArray();
  for (const auto& p : cfg_.frames->Peers(direction)) frames::WriteJson(w, p);
  w.EndArray();
  // total and unread count the whole log, not the filtered list.
  w.Key("total").Int(cfg_.frames->Len());
  w.Key("unread").Int(cfg_.frames->UnreadCount());
  w.EndObject();
  c.Reply(JsonResponse(200, w.Take()));
}

void Service::HandleFrame(Call& c) {
  std::string id(c.Param("id"));
  auto f = cfg_.frames->Get(id);
  if (!f) {
    c.Reply(ErrorResponse(404, fmt::format("no frame {}", base::Quote(id))));
    return;
  }
  base::JsonWriter w;
  w.BeginObject().Key("frame");
  frames::WriteJson(w, *f);
  // The header is added only when the stored text still parses, and it is inserted as raw JSON.
  if (auto token = jws::Parse(f->jwt)) w.Key("jwt_header").Raw(token->header_raw);
  // Only received requests get the schema that a reply should follow, and only when the catalog
  // has one for their record type.
  if (f->direction == frames::kReceived && f->record_direction == "request") {
    if (auto schema = cfg_.catalog->ResponseSchemaFor(f->record_type)) w.Key("reply_schema").String(*schema);
  }
  w.EndObject();
  c.Reply(JsonResponse(200, w.Take()));
}

void Service::HandleMarkAllRead(Call& c) {
  int changed = cfg_.frames->MarkAllRead();
  base::JsonWriter w;
  w.BeginObject().Key("changed").Int(changed).Key("unread").Int(cfg_.frames->UnreadCount()).EndObject();
  c.Reply(JsonResponse(200, w.Take()));
}

void Service::HandleMarkRead(Call& c) {
  // The answer is 200 whatever MarkRead reports; changed carries its result.
  bool changed = cfg_.frames->MarkRead(c.Param("id"));
  base::JsonWriter w;
  w.BeginObject().Key("changed").Bool(changed).Key("unread").Int(cfg_.frames->UnreadCount()).EndObject();
  c.Reply(JsonResponse(200, w.Take()));
}

void Service::HandleVerifyFrame(Call& c) {
  std::string id(c.Param("id"));
  auto f = cfg_.frames->Get(id);
  if (!f) {
    c.Reply(ErrorResponse(404, fmt::format("no frame {}", base::Quote(id))));
    return;
  }
  std::string given;
  // A missing, malformed or non-object body, or a public_key_pem that is not a string, falls back
  // silently to the stored key instead of failing.
  if (auto members = detail::DecodeObject(c.request().body)) {
    if (auto key = detail::StringMember(*members, "public_key_pem")) given = std::string(base::TrimSpace(*key));
  }
  // Every outcome that reaches answer also stores its verification on the frame. A bad PEM replies
  // directly and stores nothing.
  auto answer = [&](std::string_view verification, std::string_view detail, const std::string* kid) {
    cfg_.frames->SetVerification(id, verification);
    base::JsonWriter w;
    w.BeginObject().Key("detail").String(detail);
    if (kid != nullptr) w.Key("kid").String(*kid);
    w.Key("verification").String(verification).EndObject();
    c.Reply(JsonResponse(200, w.Take()));
  };
  auto token = jws::Parse(f->jwt);
  if (!token) {
    // An unparsable stored token is answered 200 with verification invalid and no kid.
    answer(frames::kInvalid, token.error().Text(), nullptr);
    return;
  }
  std::string verification, detail;
  // A key given in the body takes precedence over the stored peer key.
  if (!given.empty()) {
    auto key = jws::ParsePublicKeyPEM(given);
    if (!key) {
      c.Reply(ErrorResponse(400, key.error().Text()));
      return;
    }
    bool ok = token->Verify(*key).has_value();
    verification = ok ? frames::kValid : frames::kInvalid;
    detail = ok ? "the signature matches the given key" : "the signature does not match the given key";
  } else if (auto key = cfg_.peers->KeyFor(f->peer.address)) {
    bool ok = token->Verify(*key).has_value();
    verification = ok ? frames::kValid : frames::kInvalid;
    detail = ok ? "the signature matches the stored key" : "the signature does not match the stored key";
  } else {
    verification = frames::kNoKey;
    detail = "no public key is configured for this peer";
  }
  // Sent frames are always reported as self, overriding the key check above. A bad given PEM has
  // already failed with 400 before this point.
  if (f->direction == frames::kSent) {
    verification = frames::kSelf;
    detail = "this node signed the frame";
  }
  // kid is taken from the token header, not from the peer record.
  answer(verification, detail, &token->header.kid);
}

void Service::HandlePeerList(Call& c) {
  base::JsonWriter w;
  w.BeginObject().Key("peers").BeginArray();
  for (const auto& p : cfg_.peers->List()) WritePeer(w, p);
  w.EndArray().EndObject();
  c.Reply(JsonResponse(200, w.Take()));
}

void Service::HandlePeerSave(Call& c) {
  auto members = detail::DecodeObject(c.request().body);
  peers::Peer p;
  std::string rename;
  base::Status read;
  if (!members) {
    read = base::Fail(members.error());
  } else {
    // Each member is read as a string, with missing or null ones read as empty. The first
    // non-string member stops the loop and the request fails with 400.
    for (auto [name, field] : {std::pair<const char*, std::string*>{"name", &p.name}, {"address", &p.address},
                               {"public_key_pem", &p.public_key_pem}, {"node_id", &p.node_id}, {"rename", &rename}}) {
      auto v = detail::StringMember(*members, name);
      if (!v) {
        read = base::Fail(v.error());
        break;
      }
      *field = std::move(*v);
    }
  }
  if (!read) {
    c.Reply(ErrorResponse(400, "could not read the request: " + read.error().Text()));
    return;
  }
  // The address is put into the same WithPort form that HandleInbound and HandleSend use for
  // lookups.
  p.address = WithPort(p.address);
  // rename names the entry being replaced and is empty when not given. Any Save error becomes a
  // 400.
  auto saved = cfg_.peers->Save(rename, std::move(p));
  if (!saved) {
    c.Reply(ErrorResponse(400, saved.error().Text()));
    return;
  }
  // Keys may have changed, so received frames are verified again before answering.
  Reverify();
  base::JsonWriter w;
  w.BeginObject().Key("peer");
  WritePeer(w, *saved);
  w.EndObject();
  c.Reply(JsonResponse(200, w.Take()));
}

void Service::HandlePeerDelete(Call& c) {
  std::string name(c.Param("name"));
  // A store failure (500) is reported separately from finding no such peer (404).
  auto removed = cfg_.peers->Delete(name);
  if (!removed) {
    c.Reply(ErrorResponse(500, removed.error().Text()));
    return;
  }
  if (!*removed) {
    c.Reply(ErrorResponse(404, fmt::format("no peer {}", base::Quote(name))));
    return;
  }
  Reverify();
  c.Reply(JsonResponse(200, R"({"removed":true})"));
}

void Service::Deliver(std::string address, std::string address_source, std::string in_reply_to,
                      std::string message, client::Context context, std::function<void(Delivery)> done) {
  // Signing comes first. If it fails, done runs at once, nothing is sent and no frame is logged.
  auto token = cfg_.identity->Sign(message);
  if (!token) {
    done(Delivery{std::nullopt, token.error()});
    return;
  }
  std::string jwt = *token;
  // The callback captures copies of everything it uses, since it may run after Deliver returns.
  cfg_.client->Send(
      address, jwt, std::move(context),
      [this, address, address_source, in_reply_to, message = std::move(message), jwt,
       done = std::move(done)](client::SendOutcome out) {
        // Each attempt that reached sending is logged as a sent frame, failed or not, with the
        // transport status and error taken from the outcome.
        frames::Frame f;
        f.direction = frames::kSent;
        f.peer.address = address;
        f.peer.address_source = address_source;
        f.peer.name = cfg_.peers->NameFor(address);
        f.peer.node_id = out.result.node;
        f.peer.cert_fingerprint = out.result.fingerprint;
        f.in_reply_to = in_reply_to;
        f.verification = frames::kSelf;
        f.jwt = jwt;
        f.payload = message;
        f.trans = frames::Transport{out.result.status, out.error ? out.error->Text() : ""};
        f.unread = false;
        if (auto st = cfg_.frames->Add(f); !st) cfg_.logger->Logf("frame log: {}", st.error().Text());
        // Only a successful send updates the peer's remembered node id.
        if (!out.error) cfg_.peers->Remember(address, out.result.node);
        done(Delivery{std::move(f), std::move(out.error)});
      });
}

void Service::HandleSend(Call& c) {
  auto members = detail::DecodeObject(c.request().body);
  std::string peer, in_reply_to;
  const base::RawMember* message = nullptr;
  base::Status read;
  if (!members) {
    read = base::Fail(members.error());
  } else {
    auto p = detail::StringMember(*members, "peer");
    auto r = detail::StringMember(*members, "in_reply_to");
    if (!p) read = base::Fail(p.error());
    else if (!r) read = base::Fail(r.error());
    else {
      peer = std::move(*p);
      in_reply_to = std::move(*r);
      // message is kept as raw JSON text without decoding. A missing member is caught below, and
      // whether it is an object is left to signing.
      message = detail::FindRaw(*members, "message");
    }
  }
  if (!read) {
    c.Reply(ErrorResponse(400, "could not read the request: " + read.error().Text()));
    return;
  }
  std::string address = WithPort(peer);
  if (address.empty()) {
    c.Reply(ErrorResponse(400, "no peer address given"));
    return;
  }
  if (message == nullptr) {
    c.Reply(ErrorResponse(400, "no message given"));
    return;
  }
  // The exchange is held by a shared pointer so that the delivery callback can reply after this
  // handler returns.
  auto exchange = c.exchange();
  Deliver(address, std::string(frames::kConfigured), in_reply_to, message->raw,
          client::Context::WithTimeout(client::kTimeout), [exchange](Delivery d) {
            // No frame means signing failed: a payload that is not a JSON object is answered 400,
            // and any other signing error 500.
            if (!d.frame) {
              if (base::Is(*d.error, jws::ErrPayloadNotObject)) {
                exchange->Reply(ErrorResponse(400, "the message is not a JSON object"));
              } else {
                exchange->Reply(ErrorResponse(500, "signing failed: " + d.error->Text()));
              }
              return;
            }
            base::JsonWriter w;
            w.BeginObject();
            // A transport failure still answers 200, with ok false, the error text and the frame
            // as logged.
            if (d.error) w.Key("error").String(d.error->Text());
            w.Key("frame");
            frames::WriteJson(w, d.frame->ToMeta());
            w.Key("jwt").String(d.frame->jwt);
            w.Key("ok").Bool(!d.error);
            // Deliver sets trans on every frame it logs, so it is present here.
            w.Key("transport").BeginObject().Key("status").Int(d.frame->trans->status);
            if (!d.frame->trans->error.empty()) w.Key("error").String(d.frame->trans->error);
            w.EndObject().EndObject();
            exchange->Reply(JsonResponse(200, w.Take()));
          });
}

void Service::HandleFetchKey(Call& c) {
  std::string name(c.Param("name"));
  auto entry = cfg_.peers->Get(name);
  if (!entry) {
    c.Reply(ErrorResponse(404, fmt::format("no peer {}", base::Quote(name))));
    return;
  }
  auto exchange = c.exchange();
  cfg_.client->FetchIdentity(
      entry->address, client::Context::WithTimeout(client::kTimeout),
      [this, exchange, peer = *entry](client::FetchOutcome out) mutable {
        if (out.error) {
          // A fetch failure is answered 502, since it comes from the remote node rather than from
          // this request.
          exchange->Reply(ErrorResponse(502, out.error->Text()));
          return;
        }
        peer.public_key_pem = out.identity.public_key_pem;
        // An empty fetched label keeps the stored node id.
        if (!out.identity.label.empty()) peer.node_id = out.identity.label;
        std::string own_name = peer.name;
        auto saved = cfg_.peers->Save(own_name, std::move(peer));
        if (!saved) {
          exchange->Reply(ErrorResponse(400, saved.error().Text()));
          return;
        }
        Reverify();
        base::JsonWriter w;
        w.BeginObject().Key("peer");
        WritePeer(w, *saved);
        w.Key("fetched").String(out.identity.label).EndObject();
        exchange->Reply(JsonResponse(200, w.Take()));
      });
}

}  // namespace velk::httpapi
