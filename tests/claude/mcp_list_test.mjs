// The quick check with the real Claude client, needing no model at all:
// `claude plugin validate` accepts the plug-in, and `claude mcp list`, the
// client's own health check, starts the receiver through the plug-in and
// connects to it, both with the plug-in loaded for one session (--plugin-dir,
// the receiver next to the plug-in) and with the plug-in installed for good
// from what `cmake --install` put in a prefix (its marketplace, the receiver
// in its bin folder). Each handshake leaves the plug-in's version in
// connection.json.
//
//   node mcp_list_test.mjs <tavix-capture> [<cmake> <build folder>]
//
// Without the last two arguments the installed layout is not checked.
// Exit status 0 when every check holds, 1 when not, 2 when it cannot run.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import {
  Checks,
  PLUGIN_VERSION,
  SERVER,
  clientEnvironment,
  clientExecutable,
  clientVersion,
  makeWorkspace,
  pluginSource,
  readRecord,
  removeWorkspace,
  runClient,
} from './harness.mjs';

const [receiver, cmake, buildDir] = process.argv.slice(2);
if (!receiver || (cmake && !buildDir)) {
  console.error('usage: node mcp_list_test.mjs <tavix-capture> [<cmake> <build folder>]');
  process.exit(2);
}
clientExecutable();
console.log(`Claude client ${clientVersion()}`);

const ws = makeWorkspace(receiver, 'mcp-list');
const env = clientEnvironment(ws, null);
const checks = new Checks();

const validate = await runClient(ws, ['plugin', 'validate', pluginSource], env);
checks.check('claude plugin validate accepts the plug-in', () => {
  assert.equal(validate.status, 0, validate.stdout + validate.stderr);
  assert.match(validate.stdout, /Validation passed/);
  // Every hook and the server as the client reads them.
  for (const event of ['UserPromptSubmit', 'PostToolUse', 'PostToolBatch', 'MessageDisplay', 'Stop', 'StopFailure']) {
    assert.match(validate.stdout, new RegExp(`hooks: ${event} mcp_tool ${SERVER} capture_event`));
  }
  assert.match(validate.stdout, /mcpServers: capture stdio/);
});

// The server's line in `claude mcp list`, for a capture folder of its own.
async function listServers(args, capture) {
  const run = await runClient(ws, [...args, 'mcp', 'list'], { ...env, TESSARY_CAPTURE_ROOT: capture });
  const line = run.stdout.split('\n').find((l) => l.startsWith(`${SERVER}:`)) ?? '';
  return { run, line, connection: readRecord(join(capture, 'connection.json')) };
}

const session = await listServers(['--plugin-dir', ws.plugin], join(ws.root, 'capture-session'));
checks.check('claude mcp list connects to the receiver next to the plug-in loaded for one session', () => {
  assert.equal(session.run.status, 0, session.run.stdout + session.run.stderr);
  assert.equal(session.line, `${SERVER}: ${ws.plugin}/../tavix-capture - ✔ Connected`, session.run.stdout);
  assert.equal(session.connection?.pluginVersion, PLUGIN_VERSION);
});

if (cmake) {
  const prefix = join(ws.root, 'prefix');
  execFileSync(cmake, ['--install', buildDir, '--prefix', prefix], { stdio: 'ignore' });
  const add = await runClient(ws, ['plugin', 'marketplace', 'add', join(prefix, 'share', 'tavix-capture')], env);
  const install = await runClient(ws, ['plugin', 'install', 'tavix@tavix-capture'], env);
  checks.check('the plug-in cmake --install put beside the programs installs for good from its marketplace', () => {
    assert.equal(add.status, 0, add.stdout + add.stderr);
    assert.equal(install.status, 0, install.stdout + install.stderr);
  });
  const installed = await listServers([], join(ws.root, 'capture-installed'));
  checks.check('claude mcp list connects to the installed receiver through the installed plug-in', () => {
    assert.equal(installed.run.status, 0, installed.run.stdout + installed.run.stderr);
    assert.equal(installed.line, `${SERVER}: ${join(prefix, 'bin', 'tavix-capture')} - ✔ Connected`, installed.run.stdout);
    assert.equal(installed.connection?.pluginVersion, PLUGIN_VERSION);
  });
}

console.log(`${checks.passed} checks passed, ${checks.failed.length} failed`);
if (checks.failed.length === 0) removeWorkspace(ws);
else console.log(`work folder kept for a look: ${ws.root}`);
process.exit(checks.failed.length === 0 ? 0 : 1);
