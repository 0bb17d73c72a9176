// Support for the browser tests: real nodes started from the binary on free ports with their own
// data directories, Debian's Chromium through playwright-core, and polling helpers that wait for
// a condition instead of sleeping.

import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, mkdirSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const REPO = fileURLToPath(new URL('../../', import.meta.url));
export const BINARY = process.env.VELK_BINARY || path.join(REPO, 'build/velkmask');
export const ARTIFACTS = path.join(REPO, 'test-artifacts/web');

/** playwright-core from the dependency folder that scripts/web-test fills (outside web/). */
export function playwright() {
  const deps = process.env.VELK_WEB_TEST_DEPS || path.join(REPO, 'build-web-test');
  const require = createRequire(path.join(deps, 'package.json'));
  return require('playwright-core');
}

export async function launchChromium() {
  const { chromium } = playwright();
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

/** A fresh browser context: its own profile, the node's self-signed certificate accepted. */
export function newContext(browser, options = {}) {
  return browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1440, height: 900 }, ...options });
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

/** Whether the binary knows a flag (the device switches come with the mask device). */
export function binaryHasFlag(flag) {
  const out = spawnSync(BINARY, ['-h'], { encoding: 'utf8', timeout: 10000 });
  return `${out.stdout}${out.stderr}`.includes(flag);
}

/** A JSON request to a node over HTTPS (its certificate is self-signed). */
export function request(port, method, urlPath, { body, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request({
      host: '127.0.0.1',
      port,
      method,
      path: urlPath,
      rejectUnauthorized: false,
      headers: { ...(body !== undefined ? { 'Content-Type': 'application/json' } : {}), ...headers },
      timeout: 10000,
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => {
        let json;
        try { json = JSON.parse(text); } catch { json = undefined; }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on('timeout', () => req.destroy(new Error(`timeout: ${method} ${urlPath}`)));
    req.on('error', reject);
    if (body !== undefined) req.write(typeof body === 'string' ? body : JSON.stringify(body));
    req.end();
  });
}

/**
 * Starts a node: the binary with -port on a free port and -data-dir in a new temporary folder,
 * plus any extra flags; resolves once /api/identity answers. stop() ends it and removes the
 * folder.
 */
export async function startNode(name, extraArgs = []) {
  if (!existsSync(BINARY)) throw new Error(`no node binary at ${BINARY} (build it, or set VELK_BINARY)`);
  const port = await freePort();
  const dir = mkdtempSync(path.join(tmpdir(), `velk-web-${name}-`));
  const args = ['-port', String(port), '-data-dir', dir, ...extraArgs];
  const proc = spawn(BINARY, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  proc.stdout.on('data', (c) => { log += c; });
  proc.stderr.on('data', (c) => { log += c; });
  let exited = null;
  const exit = new Promise((resolve) => proc.on('exit', (code, signal) => {
    exited = { code, signal };
    resolve(exited);
  }));
  const node = {
    name,
    port,
    dir,
    url: `https://localhost:${port}/`,
    address: `localhost:${port}`,
    log: () => log,
    identity: null,
    async stop() {
      if (!exited) {
        proc.kill('SIGTERM');
        const timer = setTimeout(() => proc.kill('SIGKILL'), 8000);
        await exit;
        clearTimeout(timer);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
  const deadline = Date.now() + 30000;
  for (;;) {
    if (exited) throw new Error(`node ${name} exited (${JSON.stringify(exited)}) before serving:\n${log}`);
    try {
      const res = await request(port, 'GET', '/api/identity');
      if (res.status === 200 && res.json) {
        node.identity = res.json;
        return node;
      }
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      await node.stop();
      throw new Error(`node ${name} did not answer /api/identity within 30 s:\n${log}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Polls fn until it returns a truthy value (which is returned), or fails after timeout ms. */
export async function waitFor(fn, what, timeout = 15000) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) {
      const desc = typeof what === 'function' ? what() : what;
      throw new Error(`timed out waiting for ${desc} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Waits until the locator's text matches (a text is compared whole, trimmed) and returns it. */
export async function waitText(locator, want, timeout = 15000) {
  let seen;
  await waitFor(async () => {
    seen = (await locator.first().textContent({ timeout: 1000 }))?.trim();
    return typeof want === 'string' ? seen === want : want.test(seen ?? '');
  }, () => `text ${want} (seen ${JSON.stringify(seen)})`, timeout);
  return seen;
}

export function artifactsDir() {
  mkdirSync(ARTIFACTS, { recursive: true });
  return ARTIFACTS;
}
