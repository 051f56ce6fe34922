// The small pure helpers, one table each.
import assert from "node:assert/strict";
import { test } from "node:test";
import { hashIndex, initials, isLocalHostName, isPrivateIpv4, publicHttpsUrl, safeHttpsUrl, versionCompare } from "../helpers.js";

test("isPrivateIpv4: the manual address rule", () => {
  const cases = {
    "192.168.1.20": true, " 10.0.0.7 ": true, "172.31.255.254": true, "169.254.3.4": true,
    "192.168.1.255": false, "192.168.01.20": false, "192.168.1.0": false, "172.32.0.1": false,
    "8.8.8.8": false, "256.1.1.1": false, "10.0.0": false, "10.0.0.1.": false, "": false,
  };
  for (const [text, expected] of Object.entries(cases)) assert.equal(isPrivateIpv4(text), expected, text);
});

test("isLocalHostName and publicHttpsUrl: local hosts in every spelling stay out", () => {
  const local = [
    "", "localhost", "LOCALHOST.", "printer.localhost", "127.0.0.1", "0.1.2.3", "10.1.2.3", "169.254.9.9",
    "172.20.0.1", "192.168.1.5", "100.64.0.1", "100.127.255.255", "255.255.255.255", "[::1]", "::", "fd00::1", "fc12::",
    "fe80::1", "feb0::1", "[::ffff:192.168.1.5]", "::ffff:c0a8:105", "::ffff:7f00:1",
  ];
  const outside = ["example.org", "93.184.216.34", "100.128.0.1", "172.32.0.1", "[2606:4700::1111]", "::ffff:5db8:d822", "fec0::1"];
  for (const host of local) assert.equal(isLocalHostName(host), true, host);
  for (const host of outside) assert.equal(isLocalHostName(host), false, host);

  const urls = {
    "https://example.org/shot.png": "https://example.org/shot.png",
    "https://192.168.1.5/x.png": "", "https://[::ffff:192.168.1.5]/x.png": "", "https://3232235781/x.png": "",
    "https://0xc0.0xa8.1.5/x.png": "", "https://localhost./x.png": "", "https://[fe80::1]/x.png": "",
    "http://example.org/x.png": "", "https://exa mple.org/": "", "https://": "", "https://a\"b": "", "https://%zz/": "",
  };
  for (const [url, expected] of Object.entries(urls)) assert.equal(publicHttpsUrl(url), expected, url);
  assert.equal(safeHttpsUrl("https://192.168.1.5/x"), "https://192.168.1.5/x");
});

test("versionCompare", () => {
  const cases = [
    ["v1.10", "1.9", 1], ["1.0", "1", 0], ["1.0.0-beta", "1.0.0", -1], ["V2", "v2.0.0", 0],
    ["1.0.0-alpha", "1.0.0-beta", -1], ["1.0.0-Beta", "1.0.0-beta", -1], ["10", "9", 1], ["1+build", "1", -1],
    ["99999999999999999999", "99999999999999999998", 1],
  ];
  for (const [a, b, expected] of cases) {
    assert.equal(versionCompare(a, b), expected, `${a} against ${b}`);
    assert.equal(versionCompare(b, a), -expected || 0, `${b} against ${a}`);
  }
});

test("initials and hashIndex", () => {
  for (const [name, expected] of [["Lush Pad", "LP"], ["quellis", "QU"], ["  ", "?"], ["---", "?"], ["Über-Pad extra", "ÜP"], ["a", "A"]]) {
    assert.equal(initials(name), expected, name);
  }
  assert.equal(hashIndex("", 7), 0);
  assert.equal(hashIndex("ab", 1000), (97 * 31 + 98) % 1000);
  // h stays an unsigned 32-bit number however long the text is.
  let h = 0;
  const long = "Velmora plugin catalog ✓".repeat(20);
  for (const ch of long) h = Number((BigInt(h) * 31n + BigInt(ch.codePointAt(0))) % 2n ** 32n);
  assert.equal(hashIndex(long, 97), h % 97);
});
