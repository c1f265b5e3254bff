// Writes the seed corpora of the parser fuzz targets (parser_drivers.h):
// well-formed messages made by the tool's own writers, each behind the
// byte that picks its parser, and a few refusals next to them.
//   parser_corpus_gen <corpus dir>   (writes <dir>/{nats,websocket,http,protobuf,addresses,nats_wire}/*)
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foxglove/messages.h"
#include "foxglove_endpoint/foxglove_protocol.h"
#include "nats/client/protocol.h"

namespace {

using Bytes = std::string;

bool Write(const std::string& dir, const std::string& name, const Bytes& content) {
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    return std::fclose(f) == 0 && ok;
}

Bytes Pick(int selector, const Bytes& body) { return std::string(1, static_cast<char>(selector)) + body; }

bool Nats(const std::string& dir) {
    using namespace travik_nats;
    bool ok = true;
    auto image = [&](const char* name, int format, int w, int h, uint32_t len, char fill) {
        ImageHeader header;
        header.attrs[1] = format;
        header.attrs[2] = w;
        header.attrs[3] = h;
        header.tag = 42;
        std::vector<unsigned char> pixels(len);
        for (uint32_t i = 0; i < len; ++i) pixels[i] = static_cast<unsigned char>(fill == 0 ? i * 7 : fill);
        std::vector<unsigned char> message;
        ok &= EncodeImage(header, pixels.data(), len, 6, message);
        ok &= Write(dir, name, Pick(0, Bytes(message.begin(), message.end())));
    };
    image("image_gray_zlib", 1, 16, 8, 128, 'a');
    image("image_rgb_raw", 3, 4, 3, 36, 0);
    image("image_jpeg_blob", 7, 640, 480, 50, 0);
    Wish wish;
    wish.channels[0] = wish.channels[2] = true;
    wish.logs = true;
    ok &= Write(dir, "lease", Pick(1, FormatLease("viewer-1", wish, 3500)));
    ok &= Write(dir, "lease_refused", Pick(1, "id=x channels=0,9 interval=100 logs=1 ttl=3500"));
    Status status;
    status.name = "cam-1";
    status.device = "127.0.0.1:7000";
    status.up = true;
    status.sending = wish;
    status.leases = 2;
    status.timeMs = 1700000000000ull;
    const std::string statusText = FormatStatus(status);
    ok &= Write(dir, "status", Pick(2, statusText));
    ok &= Write(dir, "subject", Pick(3, "travik.v1.cam-1.status"));
    ok &= Write(dir, "log_text", Pick(3, "first line\nsecond line \xc3\xa9t\xc3\xa9\nthird"));
    // The picker: two bridges, a forged name and a status under another's subject.
    Bytes stream = Subject("cam-1", "status") + "\n" + statusText;
    status.name = "cam-2";
    stream += std::string(1, '\0') + Subject("cam-2", "status") + "\n" + FormatStatus(status);
    stream += std::string(1, '\0') + "travik.v1.a.*.status\n" + statusText;
    stream += std::string(1, '\0') + Subject("cam-3", "status") + "\n" + statusText;
    ok &= Write(dir, "picker", Pick(4, stream));
    return ok;
}

bool WebSocket(const std::string& dir) {
    using travik_tool::FoxgloveServiceResponse;
    bool ok = true;
    ok &= Write(dir, "fox_subscribe",
                Pick(0, R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":0},{"id":2,"channelId":3}]})"));
    ok &= Write(dir, "fox_unsubscribe", Pick(0, R"({"op":"unsubscribe","subscriptionIds":[1,2]})"));
    ok &= Write(dir, "fox_advertise", Pick(0, R"({"op":"advertise","channels":[]})"));
    Bytes call = FoxgloveServiceResponse(1, 7, "json", R"({"logs":true,"channels":[0,2],"interval":250})");
    call[0] = static_cast<char>(travik_tool::kFoxgloveServiceCallRequest);
    ok &= Write(dir, "fox_service_call", Pick(1, call));
    ok &= Write(dir, "page_channel", Pick(2, R"({"type":"command","channel":2,"on":false})"));
    ok &= Write(dir, "page_all", Pick(2, R"({"type":"command","logs":false,"images":true,"interval":40})"));
    ok &= Write(dir, "page_bad_channel", Pick(2, R"({"type":"command","channel":9,"on":true})"));
    ok &= Write(dir, "service", Pick(3, R"({"images":false,"channels":[1,3],"interval":1000})"));
    ok &= Write(dir, "subprotocol", Pick(4, "foxglove.sdk.v1, foxglove.websocket.v1"));
    // One client: subscriptions taken, refused (an unadvertised channel, a
    // channel or id in use, an unknown id), a message that does not parse,
    // and what is left given back.
    const char* session[] = {
        R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":0},{"id":2,"channelId":5},{"id":1,"channelId":3}]})",
        R"({"op":"subscribe","subscriptions":[{"id":3,"channelId":0},{"id":4,"channelId":2}]})",
        R"({"op":"unsubscribe","subscriptionIds":[1,9,1]})",
        R"({"op":"subscribe","subscriptions":[{"id":5,"channelId":1})",
        R"({"op":"unsubscribe","subscriptionIds":[4]})",
    };
    Bytes texts;
    for (const char* text : session) texts += std::string(text) + '\0';
    texts.pop_back();
    ok &= Write(dir, "fox_session", Pick(5, texts));
    return ok;
}

bool Http(const std::string& dir) {
    bool ok = true;
    // Flags: 1 loopback, 2 TLS, 4 token; the read size in the bits above.
    ok &= Write(dir, "get_page", Pick(1, "GET / HTTP/1.1\r\nHost: localhost:8080\r\nUser-Agent: t\r\n\r\n"));
    ok &= Write(dir, "upgrade_origin",
                Pick(1 | (3 << 3),
                     "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080\r\n"
                     "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                     "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    ok &= Write(dir, "token_link",
                Pick(4 | 2, "GET /?token=fuzz-token-0123456789 HTTP/1.1\r\nHost: cam.example:443\r\n\r\n"));
    ok &= Write(dir, "token_cookie_keepalive",
                Pick(4,
                     "GET /a HTTP/1.1\r\nHost: [::1]:80\r\nCookie: x=1; travik_token=fuzz-token-0123456789\r\n\r\n"
                     "POST /b HTTP/1.1\r\nHost: [::1]:80\r\nAuthorization: Bearer fuzz-token-0123456789\r\n"
                     "Content-Length: 5\r\n\r\nhello"));
    ok &= Write(dir, "two_hosts", Pick(1, "GET / HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n"));
    ok &= Write(dir, "chunked",
                Pick(9 << 3,
                     "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5;ext=1\r\nhello\r\n0\r\n\r\n"));
    return ok;
}

bool Protobuf(const std::string& dir) {
    namespace fg = travik_tool::foxglove;
    bool ok = true;
    Bytes m;
    fg::AppendRawImage(m, 1234567890123ull, "camera/0", 4, 2, "mono8", 4, "abcdefgh");
    ok &= Write(dir, "raw_image", Pick(0, m));
    m.clear();
    fg::AppendCompressedImage(m, 99, "camera/1", "jpeg", "\xff\xd8\xff\xe0rest");
    ok &= Write(dir, "compressed_image", Pick(1, m));
    m.clear();
    fg::AppendBlob(m, 5, "camera/2", "opaque");
    ok &= Write(dir, "blob", Pick(2, m));
    m.clear();
    fg::AppendLog(m, 1000000001ull, "a log line");
    ok &= Write(dir, "log", Pick(3, m));
    m.clear();
    fg::ImageInfo info;
    for (int i = 0; i < 5; ++i) info.attrs[i] = i * 100 - 1;
    info.tag = 77;
    info.size = 640 * 480;
    fg::AppendImageInfo(m, 3000000000ull, "camera/0", info);
    ok &= Write(dir, "image_info", Pick(4, m));
    m.clear();
    // An H.264 access unit: a start code, then an SPS unit's first bytes.
    fg::AppendCompressedVideo(m, 4000000000ull, "camera/3", "h264", std::string("\0\0\0\x01\x67\x42\xc0\x1e", 8));
    ok &= Write(dir, "compressed_video", Pick(5, m));
    return ok;
}

bool Addresses(const std::string& dir) {
    bool ok = true;
    const char* values[][2] = {{"host", "cam.local"},
                               {"host_port", "10.0.0.5:7001"},
                               {"tls", "tls://device.example:7443"},
                               {"nats", "nats://user:pw@127.0.0.1:4333/cam-1"},
                               {"nats_no_name", "nats://broker"},
                               {"serve_v6", "[::1]:8080"},
                               {"serve_v4", "0.0.0.0:80"},
                               {"size", "640x480"},
                               {"bad_port", "host:70000"}};
    for (const auto& v : values) ok &= Write(dir, v[0], v[1]);
    return ok;
}

// What a server sends, behind the chunk lengths it is fed in (byte 0 says
// how many follow).
bool NatsWire(const std::string& dir) {
    const std::string info =
        "INFO {\"server_id\":\"S1\",\"version\":\"2.10.0\",\"max_payload\":1048576,\"headers\":true}\r\n";
    const std::string small = "INFO {\"server_id\":\"S2\",\"max_payload\":8}\r\n";
    const std::string values[][2] = {
        {"handshake", info + "+OK\r\nPING\r\nPONG\r\n"},
        {"messages", info + "MSG travik.v1.cam-1.status 1 5\r\nhello\r\nMSG a.b 22 _INBOX.x.1 3\r\na\r\n\r\n"},
        {"no_responders", info + "HMSG _INBOX.x.2 3 16 16\r\nNATS/1.0 503\r\n\r\n\r\n"},
        {"headers_and_body", info + "HMSG s 4 r 22 27\r\nNATS/1.0\r\nA: bcdef\r\n\r\nbody!\r\n"},
        {"server_error", info + "-ERR 'Authorization Violation'\r\n"},
        {"small_max_payload", small + "MSG s 1 8\r\n12345678\r\nMSG s 1 9\r\n123456789\r\n"},
        {"lower_case", info + "msg s 1 2\r\nok\r\nping\r\n"},
        // A control line just within its bound and one just past it: the
        // fuzzer's inputs grow as long as its seeds.
        {"longest_line", info + "-ERR '" + std::string(32 * 1024 - 8, 'x') + "'\r\nPING\r\n"},
        {"too_long_line", info + "-ERR '" + std::string(32 * 1024 - 7, 'x') + "'\r\nPING\r\n"}};
    const std::string chunks[] = {std::string(1, '\0'), std::string("\x03\x01\x07\x00", 4), "\x02\x10\x02"};
    bool ok = true;
    int i = 0;
    for (const auto& v : values) ok &= Write(dir, v[0], chunks[i++ % 3] + v[1]);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    const bool ok = Nats(root + "/nats") && WebSocket(root + "/websocket") && Http(root + "/http") &&
                    Protobuf(root + "/protobuf") && Addresses(root + "/addresses") && NatsWire(root + "/nats_wire");
    if (!ok) std::fprintf(stderr, "could not write the seeds\n");
    return ok ? 0 : 1;
}
