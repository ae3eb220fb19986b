// SPDX-License-Identifier: Apache-2.0
// Opens, through the ingress-nginx setup, the pages an application's errors become and the
// default server's page, in headless Chromium, and checks each is styled: its card laid out by
// the stylesheet, the stylesheet coming from the page itself (no request for it goes to the
// application). Every host name resolves to the proxy.
// Usage: node ingress.mjs PROXY-ADDRESS SCREENSHOT_DIR CODE...
import { chromium } from "playwright-core";
import { execSync } from "node:child_process";
import { mkdirSync } from "node:fs";

const [proxy, shots, ...codes] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const executablePath = execSync("command -v chromium || command -v chromium-browser", { shell: "/bin/sh" })
  .toString().trim();
const browser = await chromium.launch({
  executablePath,
  args: ["--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--disable-quic",
         `--host-resolver-rules=MAP * ${proxy}`],
});
const failures = [];
const expect = (ok, what) => { if (!ok) failures.push(what); };

const visits = [
  ...codes.map((code) => ({ url: `http://shop.example.org/status/${code}`, status: Number(code), symbol: code })),
  { url: "http://shop.example.org/broken", status: 502, symbol: "502" },
  { url: "http://nowhere.example.net/", status: null, text: "nowhere.example.net" },
];
for (const v of visits) {
  const page = await browser.newPage({ viewport: { width: 1024, height: 768 } });
  const others = [];
  page.on("request", (r) => { if (r.url() !== v.url) others.push(r.url()); });
  const answer = await page.goto(v.url, { waitUntil: "load" });
  const seen = await page.evaluate(() => {
    const card = document.querySelector(".error-container");
    if (!card) return null;
    const box = card.getBoundingClientRect();
    const cs = getComputedStyle(card);
    return {
      background: cs.backgroundColor, maxWidth: cs.maxWidth, width: box.width,
      centreX: box.left + box.width / 2, viewW: innerWidth,
      symbol: (document.querySelector(".error-code") || { textContent: "" }).textContent.trim(),
      text: document.body.textContent,
    };
  });
  const where = v.url;
  if (v.status !== null) expect(answer.status() === v.status, `${where}: status ${answer.status()}, not ${v.status}`);
  if (!seen) { failures.push(`${where}: no .error-container`); await page.close(); continue; }
  // Unstyled, the card is a transparent block as wide as the page with no max-width.
  expect(seen.background === "rgb(255, 255, 255)", `${where}: card is white (${seen.background})`);
  expect(seen.maxWidth !== "none" && seen.width <= 360, `${where}: card at most 360px (${seen.maxWidth}, ${seen.width})`);
  expect(Math.abs(seen.centreX - seen.viewW / 2) < 2, `${where}: card centred across`);
  if (v.symbol) expect(seen.symbol === v.symbol, `${where}: symbol ${seen.symbol}`);
  if (v.text) expect(seen.text.includes(v.text), `${where}: the page names ${v.text}`);
  if (v.status !== null) expect(others.length === 0, `${where}: the error page asked for more: ${others.join(", ")}`);
  await page.screenshot({ path: `${shots}/${where.replace(/[^a-z0-9]+/g, "_")}.png` });
  await page.close();
}
await browser.close();

for (const f of failures) console.log("FAILED:", f);
console.log(`${visits.length} pages through ingress-nginx checked in ${executablePath}, ${failures.length} problems; screenshots in ${shots}`);
process.exit(failures.length ? 1 : 0);
