// SPDX-License-Identifier: Apache-2.0
// Opens vostrane's pages in headless Chromium and checks what a visitor sees.
// Usage: node pages.mjs BASE_URL SCREENSHOT_DIR
import { chromium } from "playwright-core";
import { execSync } from "node:child_process";
import { mkdirSync } from "node:fs";

const [base, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const executablePath = execSync("command -v chromium || command -v chromium-browser", { shell: "/bin/sh" })
  .toString().trim();
const browser = await chromium.launch({
  executablePath,
  args: ["--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--disable-quic"],
});
const failures = [];
const expect = (ok, what) => { if (!ok) failures.push(what); };

const pages = [
  { path: "/", heading: "Does not exist", text: "No website exists at", symbol: "\u{1F310}", button: false },
  { path: "/maintenance", heading: "Under Maintenance", text: "is under scheduled maintenance.", symbol: "\u{1F6E0}\u{FE0F}", button: false },
  { path: "/error/404", heading: "Page Not Found", text: "We looked everywhere", symbol: "404", button: true },
  { path: "/error/418", heading: "I'm a teapot \u2615", text: "in fact, a teapot.", symbol: "418", button: true },
];

for (const p of pages) {
  const page = await browser.newPage({ viewport: { width: 1024, height: 768 } });
  const failed = [];
  page.on("requestfailed", (r) => failed.push(r.url()));
  page.on("response", (r) => { if (r.status() >= 400 && !r.url().includes("/error/")) failed.push(r.url()); });
  await page.goto(base + p.path, { waitUntil: "load" });
  const seen = await page.evaluate(() => {
    const card = document.querySelector(".error-container");
    const code = document.querySelector(".error-code");
    const btn = document.querySelector(".btn");
    const box = card.getBoundingClientRect();
    const cs = (e) => getComputedStyle(e);
    return {
      cardBackground: cs(card).backgroundColor,
      cardWidth: box.width,
      cardCentreX: box.left + box.width / 2,
      cardCentreY: box.top + box.height / 2,
      viewW: innerWidth, viewH: innerHeight,
      codeSize: parseFloat(cs(code).fontSize),
      rootSize: parseFloat(cs(document.documentElement).fontSize),
      symbol: code.textContent.trim(),
      heading: document.querySelector("#error-title").textContent.trim(),
      text: document.querySelector("#error-desc").textContent.trim(),
      buttonImage: btn ? cs(btn).backgroundImage : null,
      // A colour emoji draws coloured pixels; a missing glyph's box is grey.
      colourPixels: (() => {
        const canvas = document.createElement("canvas");
        canvas.width = canvas.height = 120;
        const ctx = canvas.getContext("2d");
        ctx.font = `96px ${cs(code).fontFamily}`;
        ctx.fillText(code.textContent.trim(), 0, 100);
        const d = ctx.getImageData(0, 0, 120, 120).data;
        let n = 0;
        for (let i = 0; i < d.length; i += 4)
          if (d[i + 3] > 0 && (Math.abs(d[i] - d[i + 1]) > 30 || Math.abs(d[i + 1] - d[i + 2]) > 30)) n++;
        return n;
      })(),
    };
  });
  const where = p.path;
  expect(seen.cardBackground === "rgb(255, 255, 255)", `${where}: card is white (${seen.cardBackground})`);
  expect(seen.cardWidth <= 360, `${where}: card at most 360px (${seen.cardWidth})`);
  expect(Math.abs(seen.cardCentreX - seen.viewW / 2) < 2, `${where}: card centred across`);
  expect(Math.abs(seen.cardCentreY - seen.viewH / 2) < 2, `${where}: card centred down`);
  expect(seen.codeSize === 6 * seen.rootSize, `${where}: big symbol is 6rem (${seen.codeSize}px)`);
  expect(seen.symbol === p.symbol, `${where}: symbol ${seen.symbol}`);
  if (!p.button) expect(seen.colourPixels > 100, `${where}: the symbol is drawn as a colour emoji`);
  expect(seen.heading === p.heading, `${where}: heading ${seen.heading}`);
  expect(seen.text.includes(p.text), `${where}: text ${seen.text}`);
  expect((seen.buttonImage || "").includes("linear-gradient") === p.button, `${where}: button gradient`);
  expect(failed.length === 0, `${where}: requests failed: ${failed.join(", ")}`);
  await page.screenshot({ path: `${shots}/${where.replace(/\//g, "_") || "_"}.png` });
  await page.close();
}

// Deeper than one element, the relative stylesheet address falls to the default page: unstyled.
const deep = await browser.newPage();
await deep.goto(base + "/a/b", { waitUntil: "load" });
const unstyled = await deep.evaluate(() => getComputedStyle(document.querySelector(".error-container")).maxWidth);
expect(unstyled === "none", `/a/b is unstyled (max-width ${unstyled})`);
await deep.screenshot({ path: `${shots}/_a_b.png` });
await browser.close();

for (const f of failures) console.log("FAILED:", f);
console.log(`${pages.length + 1} pages checked in ${executablePath}, ${failures.length} problems; screenshots in ${shots}`);
process.exit(failures.length ? 1 : 0);
