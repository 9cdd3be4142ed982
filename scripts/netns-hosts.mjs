// The hosts of the test "internet" (scripts/netns-internet.sh): web servers, an address-echo
// server and a DNS server answering the test names, each logging who asked as one JSON line.
//
//   node netns-hosts.mjs --log FILE [--web ADDR]... [--echo ADDR] [--dns ADDR:PORT]... [--zone NAME=ADDR]...
//
// --zone answers NAME and every name below it with ADDR (A records; other types get an empty
// answer), over UDP and TCP on every --dns address (IPv4 or IPv6); every other name gets NXDOMAIN,
// never silence, since a client takes that as the resolver answering. Web paths: /hello, /bytes/N (N bytes), /pace/S (about 3 MB/s
// for S seconds). The echo server answers any path with the caller's address. "ready" is printed
// on standard output once every listener is up.
import dgram from "node:dgram";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";

const opts = { web: [], dns: [], zone: [], echo: null, log: null };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) {
  const key = argv[i].replace(/^--/, "");
  const value = argv[i + 1];
  if (value === undefined || !(key in opts)) {
    console.error(`netns-hosts: bad argument ${argv[i]}`);
    process.exit(2);
  }
  if (Array.isArray(opts[key])) opts[key].push(value);
  else opts[key] = value;
}
if (!opts.log) {
  console.error("netns-hosts: --log FILE is required");
  process.exit(2);
}

const logFd = fs.openSync(opts.log, "a");
const log = (entry) => fs.writeSync(logFd, JSON.stringify({ t: Date.now(), ...entry }) + "\n");
const bare = (addr) => String(addr ?? "").replace(/^::ffff:/, "");

const zones = opts.zone.map((z) => {
  const [name, addr] = z.split("=");
  return { name: name.toLowerCase().replace(/\.$/, ""), addr: addr.split(".").map(Number) };
});
const lookup = (name) => zones.find((z) => name === z.name || name.endsWith("." + z.name));

// --- web ---

const chunk = Buffer.alloc(1 << 20, 0x6b);

function sendBytes(res, total) {
  res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": String(total) });
  let left = total;
  const pump = () => {
    while (left > 0) {
      const piece = left >= chunk.length ? chunk : chunk.subarray(0, left);
      left -= piece.length;
      if (!res.write(piece)) return void res.once("drain", pump);
    }
    res.end();
  };
  pump();
}

function sendPaced(res, seconds) {
  res.writeHead(200, { "Content-Type": "application/octet-stream" });
  const piece = chunk.subarray(0, 64 * 1024);
  const end = Date.now() + seconds * 1000;
  const timer = setInterval(() => {
    if (Date.now() >= end || res.destroyed) {
      clearInterval(timer);
      res.end();
      return;
    }
    res.write(piece);
  }, 20);
  res.on("close", () => clearInterval(timer));
}

function webHandler(req, res) {
  const peer = bare(req.socket.remoteAddress);
  const local = bare(req.socket.localAddress);
  log({ kind: "http", peer, local, host: req.headers.host ?? "", path: req.url });
  const url = new URL(req.url, "http://x");
  let m;
  if (url.pathname === "/hello") {
    res.writeHead(200, { "Content-Type": "text/plain" });
    res.end(`hello from ${local}\n`);
  } else if ((m = /^\/bytes\/(\d+)$/.exec(url.pathname))) {
    sendBytes(res, Number(m[1]));
  } else if ((m = /^\/pace\/(\d+)$/.exec(url.pathname))) {
    sendPaced(res, Number(m[1]));
  } else {
    res.writeHead(404, { "Content-Type": "text/plain" });
    res.end("not found\n");
  }
}

function echoHandler(req, res) {
  const peer = bare(req.socket.remoteAddress);
  log({ kind: "echo", peer, local: bare(req.socket.localAddress), path: req.url });
  res.writeHead(200, { "Content-Type": "text/plain" });
  res.end(peer + "\n");
}

// --- DNS ---

function readName(msg, offset) {
  const labels = [];
  for (let guard = 0; guard < 128; guard++) {
    const len = msg[offset];
    if (len === undefined) return null;
    if (len === 0) return { name: labels.join(".").toLowerCase(), end: offset + 1 };
    if (len >= 0xc0) return null; // queries carry no compression
    labels.push(msg.subarray(offset + 1, offset + 1 + len).toString("latin1"));
    offset += 1 + len;
  }
  return null;
}

// The answer to one query message, or null for something that is not a query.
function answer(msg, proto, peer, local) {
  if (msg.length < 12 || (msg[2] & 0x80) !== 0 || msg.readUInt16BE(4) !== 1) return null;
  const q = readName(msg, 12);
  if (!q || q.end + 4 > msg.length) return null;
  const qtype = msg.readUInt16BE(q.end);
  const question = msg.subarray(12, q.end + 4);
  const zone = lookup(q.name);
  const records = [];
  if (zone && qtype === 1) {
    const rr = Buffer.alloc(16);
    rr.writeUInt16BE(0xc00c, 0);
    rr.writeUInt16BE(1, 2); // A
    rr.writeUInt16BE(1, 4); // IN
    rr.writeUInt32BE(5, 6); // TTL: short, so every check asks again
    rr.writeUInt16BE(4, 10);
    Buffer.from(zone.addr).copy(rr, 12);
    records.push(rr);
  }
  const header = Buffer.alloc(12);
  msg.copy(header, 0, 0, 2);
  header[2] = 0x80 | (msg[2] & 0x01) | 0x04; // response, RD copied, authoritative
  header[3] = 0x80 | (zone ? 0 : 3); // RA; NXDOMAIN for names outside the zones
  header.writeUInt16BE(1, 4);
  header.writeUInt16BE(records.length, 6);
  const type = { 1: "A", 28: "AAAA", 65: "HTTPS" }[qtype] ?? String(qtype);
  log({ kind: "dns", proto, peer, local, name: q.name, type, answer: records.length ? zone.addr.join(".") : null });
  return Buffer.concat([header, question, ...records]);
}

function startDns(spec) {
  const colon = spec.lastIndexOf(":");
  const host = spec.slice(0, colon);
  const port = Number(spec.slice(colon + 1));
  const udp = dgram.createSocket(net.isIPv6(host) ? "udp6" : "udp4");
  udp.on("message", (msg, rinfo) => {
    const reply = answer(msg, "udp", rinfo.address, host);
    if (reply) udp.send(reply, rinfo.port, rinfo.address);
  });
  const tcp = net.createServer((sock) => {
    let buf = Buffer.alloc(0);
    sock.on("error", () => {});
    sock.on("data", (data) => {
      buf = Buffer.concat([buf, data]);
      while (buf.length >= 2 && buf.length >= 2 + buf.readUInt16BE(0)) {
        const msg = buf.subarray(2, 2 + buf.readUInt16BE(0));
        buf = buf.subarray(2 + msg.length);
        const reply = answer(msg, "tcp", bare(sock.remoteAddress), host);
        if (!reply) return void sock.destroy();
        const len = Buffer.alloc(2);
        len.writeUInt16BE(reply.length);
        sock.write(Buffer.concat([len, reply]));
      }
    });
  });
  return [
    new Promise((resolve, reject) => udp.once("error", reject).bind(port, host, resolve)),
    new Promise((resolve, reject) => tcp.once("error", reject).listen(port, host, resolve)),
  ];
}

function listenHttp(handler, host) {
  const server = http.createServer(handler);
  server.on("clientError", (_e, sock) => sock.destroy());
  return new Promise((resolve, reject) => server.once("error", reject).listen(80, host, resolve));
}

const waits = [];
for (const addr of opts.web) waits.push(listenHttp(webHandler, addr));
if (opts.echo) waits.push(listenHttp(echoHandler, opts.echo));
for (const spec of opts.dns) waits.push(...startDns(spec));
Promise.all(waits).then(
  () => console.log("ready"),
  (e) => {
    console.error(`netns-hosts: ${e.message}`);
    process.exit(1);
  },
);
for (const sig of ["SIGTERM", "SIGINT"]) process.on(sig, () => process.exit(0));
