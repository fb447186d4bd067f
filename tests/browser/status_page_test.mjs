// The status page in a real browser: Debian's chromium driven by playwright-core.
//
//   node status_page_test.mjs --dinerva BIN --tablet BIN [--possim BIN --demo DIR]
//                             [--screenshot FILE]
//
// Starts the server in a temporary program folder with free loopback ports, opens the
// page, has the tablet simulator announce two tablets (one whose device ID holds a script
// tag), clicks "Clear" and "Exit". With --possim and --demo (the demo folder), the POS
// simulator serves the demo restaurant, and the menu preview must list its dishes with
// their prices. Exits 0 on success, 1 on a failure, 77 (a skip) only when
// chromium cannot start. Removes everything it created, also on failure.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const SKIP = 77;
const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith("--") ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []));
const chromiumPath = process.env.DINERVA_CHROMIUM || "/usr/bin/chromium";
const scriptId = "<script>alert(1)</script>";

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` until it returns a truthy value; throws `what` after `ms`.
async function waitFor(what, fn, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn().catch(() => false);
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(100);
  }
}

function check(cond, message) {
  if (!cond) throw new Error(message);
}

const children = [];
function start(bin, argv) {
  const child = spawn(bin, argv, { stdio: ["ignore", "ignore", "pipe"] });
  child.stderrText = "";
  child.stderr.on("data", (d) => { child.stderrText += d; });
  child.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve(code ?? 128 + (signal ? 15 : 0))));
  children.push(child);
  return child;
}

async function main() {
  check(args.dinerva && args.tablet, "usage: status_page_test.mjs --dinerva BIN --tablet BIN [--screenshot FILE]");
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      timeout: 30000,
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });
  } catch (e) {
    console.log("SKIP: chromium cannot start (" + chromiumPath + "): " + String(e.message).split("\n")[0]);
    return SKIP;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "dinerva-browser-"));
  try {
    const [tcp, status, reply, pos] = [await freePort(), await freePort(), await freePort(), await freePort()];
    const withPos = Boolean(args.possim && args.demo);
    fs.writeFileSync(path.join(dir, "Dinerva.ini"),
      `[Service]\r\nTabletListenAddress=127.0.0.1\r\nTCPPort=${tcp}\r\nStatusPort=${status}\r\nTabletReplyPort=${reply}\r\nVelkConnect=124\r\n` +
      (withPos ? `[VELKSERV]\r\nServAddr=127.0.0.1:${pos}\r\nServPWD=demo\r\nStationCode=1\r\nCourseCode=1\r\n` : ""));
    if (withPos) {
      for (const sub of ["XMLS", "Localization"]) {
        fs.cpSync(path.join(args.demo, sub), path.join(dir, sub), { recursive: true });
      }
      start(args.possim, ["--data", path.join(args.demo, "restaurant"), "--listen", `127.0.0.1:${pos}`,
        "--ini", path.join(dir, "Dinerva.ini")]);
    }
    const server = start(args.dinerva, ["--dir", dir, "--instance-name", "dinerva-browser-" + process.pid]);
    const url = `http://127.0.0.1:${status}/`;
    const log = () => fs.readFileSync(path.join(dir, "Serv.log"), "latin1");
    await waitFor("the status page", async () => (await fetch(url + "healthz")).ok);

    const page = await browser.newPage({ viewport: { width: 980, height: 430 } });
    const alerts = [];
    page.on("dialog", async (d) => {
      if (d.type() === "confirm") return d.accept();
      alerts.push(d.message());
      return d.dismiss();
    });
    await page.goto(url);
    await waitFor("the status line", async () => (await page.textContent("#status")) === "Server is started");
    check((await page.textContent("#caption")).startsWith("Dinerva - ver. "), "caption");
    const menu = await page.$$eval("nav button", (bs) => bs.map((b) => b.textContent));
    check(JSON.stringify(menu) === JSON.stringify(["Clear", "Reload images list", "ReloadMenu", "Reload Poster Data", "Exit"]),
      "menu: " + JSON.stringify(menu));

    // A tablet announces itself and appears in the grid.
    const tablet = (address, id) => start(args.tablet, ["--server", `127.0.0.1:${tcp}`, "--address", address,
      "--reply-port", String(reply), "--idle", "3", "--wait", "20", "2Start:" + id]);
    tablet("127.0.0.2", "DEV1");
    const cells = () => page.$$eval("#grid tbody td", (tds) => tds.map((t) => t.textContent));
    await waitFor("DEV1 in the grid", async () => (await cells()).includes("DEV1"));
    // A device ID holding a script tag shows as text and runs nothing.
    tablet("127.0.0.3", scriptId);
    await waitFor("the script-tag ID in the grid", async () => (await cells()).includes(scriptId));
    check((await page.$$("#grid script")).length === 0, "a script element was created in the grid");
    await waitFor("both tablets started", async () => (await cells()).filter((c) => c === "Started").length === 2);

    if (withPos) {
      // The menu preview, read back from the files the announcement's download built: the
      // demo's dishes with their prices; a text of the menu is never markup.
      await waitFor("the menu files", async () => fs.existsSync(path.join(dir, "XMLS", "prices.bin")) &&
        fs.existsSync(path.join(dir, "XMLS", "menuitems.bin")));
      await page.click("#menu-preview summary");
      const rows = () => page.$$eval("#menu-items tbody tr", (trs) => trs.map((tr) =>
        Array.from(tr.cells, (c) => c.textContent.trim())));
      const row = (name) => async () => (await rows()).find((r) => r[0].includes(name));
      await page.click("#menu-reload");
      const caesar = await waitFor("Caesar salad in the menu preview", async () => {
        await page.click("#menu-reload");
        return row("Цезарь")();
      });
      check(caesar[3] === "45000", "Caesar salad's price: " + JSON.stringify(caesar));
      const salmon = await row("Лосось")();
      check(salmon && salmon[3] === "120000", "Grilled salmon's price: " + JSON.stringify(salmon));
      check((await page.textContent("#menu-summary")).includes("dishes"), "no menu summary");
      check((await page.$$("#menu-preview script, #menu-preview b")).length === 0, "markup in the preview");
      await page.click("#menu-preview summary");  // closed again for the screenshot
    }

    // "Clear" answers and logs its line.
    await page.click("nav button[data-command=clear]");
    await waitFor("the Clear answer", async () => (await page.textContent("#message")) === "Clear: done");
    check(/g_dtRead = \d\d\.\d\d\.\d{4}/.test(log()), "no g_dtRead line in Serv.log");

    if (args.screenshot) {
      await page.click("nav button[data-command=clear]");
      await waitFor("the Clear answer", async () => (await page.textContent("#message")) === "Clear: done");
      await page.screenshot({ path: args.screenshot });
    }

    // "Exit" after the confirmation stops the server with the closing line.
    await page.click("nav button[data-command=exit]");
    const code = await Promise.race([server.exited, sleep(20000).then(() => "timeout")]);
    check(code === 0, "server exit status after Exit: " + code);
    check(log().includes("Application is about to be normally closed."), "no closing line");
    check(alerts.length === 0, "a script ran: " + alerts.join(", "));
    console.log("status page browser test: passed");
    return 0;
  } finally {
    await browser.close().catch(() => {});
    for (const c of children) {
      if (c.exitCode === null && c.signalCode === null) c.kill("SIGTERM");
    }
    await Promise.race([Promise.all(children.map((c) => c.exited)), sleep(20000)]);
    for (const c of children) {
      if (c.exitCode === null && c.signalCode === null) c.kill("SIGKILL");
    }
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().then((code) => process.exit(code), (e) => {
  console.error("status page browser test: FAILED: " + e.message);
  for (const c of children) if (c.stderrText) console.error(c.stderrText);
  process.exit(1);
});
