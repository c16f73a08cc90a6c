// What the tests of this folder share: the pinned Claude client from
// node_modules, a private home and configuration folder for it, the plug-in
// in a staged source checkout with the built receiver, the scripted model
// endpoint, and checks that print one line each.

import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  cpSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

export const here = dirname(fileURLToPath(import.meta.url));
export const pluginSource = resolve(here, '..', '..', 'plugin');
export const PLUGIN_VERSION = JSON.parse(
  readFileSync(join(pluginSource, '.claude-plugin', 'plugin.json'), 'utf8'),
).version;
// The names the client gives the plug-in's server and its tools.
export const SERVER = 'plugin:tavix:capture';
export const TOOL_PREFIX = 'mcp__plugin_tavix_capture__';

// The client's executable, installed by `npm ci` in this folder.
export function clientExecutable() {
  const executable = join(here, 'node_modules', '.bin', 'claude');
  if (!existsSync(executable)) {
    console.error(
      `claude test: ${join(here, 'node_modules')} lacks the Claude client. ` +
        "Install it with the README's test command (it runs `npm ci` in tests/claude).",
    );
    process.exit(2);
  }
  return executable;
}

export function clientVersion() {
  return JSON.parse(
    readFileSync(join(here, 'node_modules', '@anthropic-ai', 'claude-code', 'package.json'), 'utf8'),
  ).version;
}

// A fresh folder for one test: the client's home and configuration folder,
// a project folder the client trusts, a capture folder, and a source checkout
// as the README's build leaves it: the plug-in folder, whose launcher starts
// the receiver in build/release.
export function makeWorkspace(receiver, name) {
  const root = mkdtempSync(join(tmpdir(), `tavix-claude-${name}-`));
  const ws = {
    root,
    home: join(root, 'home'),
    config: join(root, 'home', '.claude'),
    project: join(root, 'project'),
    capture: join(root, 'capture'),
    plugin: join(root, 'checkout', 'plugin'),
  };
  mkdirSync(ws.config, { recursive: true });
  mkdirSync(ws.project);
  stageCheckout(join(root, 'checkout'), receiver ? { 'build/release': receiver } : {});
  trustFolders(ws, [ws.project]);
  return ws;
}

// A source checkout in `folder`: a copy of the plug-in folder, and the
// receiver linked into each build folder named in `builds` (a folder inside
// the checkout, such as "build/release", mapped to the receiver's path).
export function stageCheckout(folder, builds) {
  cpSync(pluginSource, join(folder, 'plugin'), { recursive: true });
  for (const [build, receiver] of Object.entries(builds)) {
    mkdirSync(join(folder, build), { recursive: true });
    symlinkSync(resolve(receiver), join(folder, build, 'tavix-capture'));
  }
}

// Marks folders as trusted, as the client's trust prompt does when the person
// accepts it: `claude mcp list` checks servers only in a trusted folder.
export function trustFolders(ws, folders) {
  const file = join(ws.config, '.claude.json');
  const settings = existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : {};
  settings.projects ??= {};
  for (const folder of folders) settings.projects[folder] = { ...settings.projects[folder], hasTrustDialogAccepted: true };
  writeFileSync(file, JSON.stringify(settings));
}

export function removeWorkspace(ws) {
  rmSync(ws.root, { recursive: true, force: true });
}

// The client's whole environment: nothing from the caller's, so that no
// login, proxy or setting of the person running the tests reaches it; no
// telemetry, error reports or update checks; the model at `baseUrl`.
export function clientEnvironment(ws, baseUrl) {
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: ws.home,
    CLAUDE_CONFIG_DIR: ws.config,
    TMPDIR: ws.root,
    TESSARY_CAPTURE_ROOT: ws.capture,
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    DISABLE_TELEMETRY: '1',
    DISABLE_ERROR_REPORTING: '1',
    DISABLE_AUTOUPDATER: '1',
    ANTHROPIC_API_KEY: 'sk-ant-scripted-test-key',
  };
  if (baseUrl) env.ANTHROPIC_BASE_URL = baseUrl;
  // A base address that nothing listens on, so that a request the test did
  // not plan fails at once instead of leaving the machine.
  else env.ANTHROPIC_BASE_URL = 'http://127.0.0.1:9';
  return env;
}

// Runs the client to its end, with a generous guard against hanging.
export function runClient(ws, args, env, timeoutMs = 90_000) {
  return new Promise((resolvePromise) => {
    const child = spawn(clientExecutable(), args, { cwd: ws.project, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const guard = setTimeout(() => {
      stderr += `\n(claude test: the client was stopped after ${timeoutMs / 1000} s)`;
      child.kill('SIGKILL');
    }, timeoutMs);
    child.on('close', (status, signal) => {
      clearTimeout(guard);
      let json = null;
      try {
        json = JSON.parse(stdout);
      } catch {
        json = null;
      }
      resolvePromise({ status, signal, stdout, stderr, json });
    });
  });
}

// Runs the client on one prompt given as a stream-JSON user message and keeps
// its input open after the turn's result until `settled()` says that what
// the turn set off has finished (or the guard ends the wait), so that the
// client does not exit in the middle of it. Answers as runClient does, with
// the result message as `json`.
export function runClientKeptOpen(ws, args, env, prompt, settled, timeoutMs = 90_000) {
  return new Promise((resolvePromise) => {
    const child = spawn(
      clientExecutable(),
      [...args, '--input-format', 'stream-json', '--output-format', 'stream-json', '--verbose'],
      { cwd: ws.project, env, stdio: ['pipe', 'pipe', 'pipe'] },
    );
    let stdout = '';
    let stderr = '';
    let json = null;
    child.stderr.on('data', (chunk) => (stderr += chunk));
    createInterface({ input: child.stdout }).on('line', async (line) => {
      stdout += `${line}\n`;
      let message = null;
      try {
        message = JSON.parse(line);
      } catch {
        return;
      }
      if (message.type !== 'result' || json) return;
      json = message;
      await settled();
      child.stdin.end();
    });
    child.stdin.write(`${JSON.stringify({ type: 'user', message: { role: 'user', content: prompt } })}\n`);
    const guard = setTimeout(() => {
      stderr += `\n(claude test: the client was stopped after ${timeoutMs / 1000} s)`;
      child.kill('SIGKILL');
    }, timeoutMs);
    child.on('close', (status, signal) => {
      clearTimeout(guard);
      resolvePromise({ status, signal, stdout, stderr, json });
    });
  });
}

// Waits until `condition()` holds, or at most `limitMs`.
export async function waitUntil(condition, limitMs) {
  const end = Date.now() + limitMs;
  while (!condition() && Date.now() < end) await new Promise((r) => setTimeout(r, 25));
}

// Starts the scripted model endpoint; it stops by itself when this process
// ends, since its standard input is a pipe from here.
export function startModel(ws) {
  const log = join(ws.root, 'model-requests.jsonl');
  writeFileSync(log, '');
  const child = spawn(process.execPath, [join(here, 'model_endpoint.mjs'), '--log', log], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  return new Promise((resolvePromise, reject) => {
    const lines = createInterface({ input: child.stdout });
    const guard = setTimeout(() => reject(new Error('the model endpoint did not start')), 20_000);
    lines.once('line', (line) => {
      clearTimeout(guard);
      const port = Number(/^listening (\d+)$/.exec(line)?.[1]);
      if (!port) return reject(new Error(`the model endpoint said: ${line}`));
      resolvePromise({
        baseUrl: `http://127.0.0.1:${port}`,
        requests: () =>
          readFileSync(log, 'utf8')
            .split('\n')
            .filter((l) => l)
            .map((l) => JSON.parse(l)),
        stop: () => child.stdin.end(),
      });
    });
    child.on('error', reject);
  });
}

export function sessionDigest(key) {
  return createHash('sha256').update(key, 'utf8').digest('hex');
}

// The event lines of one conversation, parsed; none when there is no file.
export function eventLines(ws, key) {
  const file = join(ws.capture, 'events', `${sessionDigest(key)}.jsonl`);
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter((line) => line)
    .map((line) => JSON.parse(line));
}

export function readRecord(path) {
  return existsSync(path) ? JSON.parse(readFileSync(path, 'utf8')) : null;
}

export function askRecord(ws, key) {
  return readRecord(join(ws.capture, 'sessions', `${sessionDigest(key)}.json`));
}

// Checks that print one line each and are counted by kind, so that a test can
// tell failures of what the capture folder holds from failures of the client.
export class Checks {
  constructor() {
    this.failed = [];
    this.passed = 0;
  }

  check(name, body, kind = 'client') {
    try {
      body();
      this.passed += 1;
      console.log(`ok   ${name}`);
    } catch (error) {
      this.failed.push({ name, kind });
      const text = String(error?.message ?? error).split('\n').join('\n     ');
      console.log(`FAIL ${name}\n     ${text}`);
    }
  }

  capture(name, body) {
    this.check(name, body, 'capture');
  }

  failedOf(kind) {
    return this.failed.filter((failure) => failure.kind === kind);
  }
}
