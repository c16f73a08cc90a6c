// The real Claude client with the source tree's plug-in before and after the
// receiver is built, as a person following the README may do it: a session
// started before the build captures nothing, and the session started right
// after the build is captured (the launcher stood in for the missing receiver
// rather than fail the handshake, which the client would remember and not
// try again for a while). Then a server whose handshake fails, as a launcher
// that answered initialize with an error did: the client remembers the
// failed start, and tavix-capturectl doctor names it with its fix.
//
//   node failed_start_test.mjs <tavix-capture> <tavix-capturectl>
//
// Exit status 0 when every check holds, 1 when not, 2 when it cannot run.

import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import {
  Checks,
  PLUGIN_VERSION,
  SERVER,
  clientEnvironment,
  clientExecutable,
  clientVersion,
  eventLines,
  makeWorkspace,
  readRecord,
  removeWorkspace,
  runClient,
  startModel,
} from './harness.mjs';

const [receiver, ctl] = process.argv.slice(2);
if (!receiver || !ctl) {
  console.error('usage: node failed_start_test.mjs <tavix-capture> <tavix-capturectl>');
  process.exit(2);
}
clientExecutable();
console.log(`Claude client ${clientVersion()}`);

// No receiver anywhere the launcher looks: the checkout has no build, and
// PATH holds only the system's tools.
const barePath = '/usr/bin:/bin';
const onPath = barePath.split(':').find((dir) => existsSync(join(dir, 'tavix-capture')));
if (onPath) {
  console.error(`failed start test: this machine has a receiver in ${onPath}; the test needs none on ${barePath}`);
  process.exit(2);
}

const ws = makeWorkspace(null, 'failed-start');
const model = await startModel(ws);
const env = { ...clientEnvironment(ws, model.baseUrl), PATH: barePath };
const ctlEnv = { PATH: barePath, TESSARY_CAPTURE_ROOT: ws.capture, CLAUDE_CONFIG_DIR: ws.config, TZ: 'UTC' };
execFileSync(ctl, ['enable'], { env: ctlEnv, stdio: 'ignore' });
const checks = new Checks();
const cacheFile = join(ws.config, 'mcp-needs-auth-cache.json');
const cachedServers = () => Object.keys(readRecord(cacheFile) ?? {});
const session = (prompt) =>
  runClient(ws, ['-p', prompt, '--plugin-dir', ws.plugin, '--output-format', 'json', '--debug'], env);

const before = await session('hello before the build');
checks.check('a session before the build runs, and the client remembers no failed start', () => {
  assert.equal(before.status, 0, before.stdout + before.stderr);
  assert.equal(before.json?.is_error, false, before.stdout);
  assert.deepEqual(cachedServers(), []);
});
checks.capture('nothing is captured before the build', () => {
  assert.equal(readRecord(join(ws.capture, 'connection.json')), null);
  assert.deepEqual(eventLines(ws, before.json?.session_id ?? ''), []);
});

// The build: the receiver appears where the README's build puts it.
mkdirSync(join(ws.root, 'checkout', 'build', 'release'), { recursive: true });
symlinkSync(resolve(receiver), join(ws.root, 'checkout', 'build', 'release', 'tavix-capture'));

const after = await session('hello after the build');
checks.check('the session right after the build runs', () => {
  assert.equal(after.status, 0, after.stdout + after.stderr);
  assert.equal(after.json?.is_error, false, after.stdout);
});
checks.capture('the session right after the build is captured', () => {
  const lines = eventLines(ws, after.json?.session_id ?? '');
  const names = lines.map((line) => line.arguments.hook_event_name);
  assert.equal(names[0], 'UserPromptSubmit', JSON.stringify(names));
  assert.equal(names.at(-1), 'Stop', JSON.stringify(names));
  assert.equal(lines[0].arguments.prompt, 'hello after the build');
  assert.equal(readRecord(join(ws.capture, 'connection.json'))?.pluginVersion, PLUGIN_VERSION);
});
const well = spawnSync(ctl, ['doctor', '--json'], { env: ctlEnv, encoding: 'utf8' });
checks.check('doctor then finds that all is well', () => {
  assert.equal(well.status, 0, well.stdout + well.stderr);
  assert.deepEqual(JSON.parse(well.stdout).problems, []);
});

// A server whose handshake fails: the client remembers it, and doctor says
// what to do.
const failing = join(ws.plugin, 'bin', 'start-receiver');
writeFileSync(
  failing,
  [
    '#!/bin/sh',
    'while IFS= read -r line; do',
    '  case $line in *\'"initialize"\'*) printf \'{"jsonrpc":"2.0","id":0,"error":{"code":-32603,"message":"not started"}}\\n\' ;; esac',
    'done',
    'exit 1',
  ].join('\n'),
);
chmodSync(failing, 0o755);
const failed = await session('hello with a failing server');
checks.check('the client remembers a server whose handshake failed', () => {
  assert.equal(failed.status, 0, failed.stdout + failed.stderr);
  assert.deepEqual(cachedServers(), [SERVER], existsSync(cacheFile) ? readFileSync(cacheFile, 'utf8') : '(no file)');
});
const named = spawnSync(ctl, ['doctor'], { env: ctlEnv, encoding: 'utf8' });
const namedJSON = spawnSync(ctl, ['doctor', '--json'], { env: ctlEnv, encoding: 'utf8' });
checks.check('doctor names the failed start the client remembers, with the fix', () => {
  assert.equal(named.status, 1, named.stdout + named.stderr);
  assert.match(named.stdout, /PROBLEM {2}client/);
  assert.match(named.stdout, /type \/mcp, choose plugin:tavix:capture and Reconnect/);
  assert.deepEqual(JSON.parse(namedJSON.stdout).problems, ['client'], namedJSON.stdout);
});

model.stop();
console.log(`${checks.passed} checks passed, ${checks.failed.length} failed`);
if (checks.failed.length === 0) removeWorkspace(ws);
else console.log(`work folder kept for a look: ${ws.root}`);
process.exit(checks.failed.length === 0 ? 0 : 1);
