// The quick check with the real Claude client, needing no model at all:
// `claude plugin validate` accepts the plug-in, and `claude mcp list`, the
// client's own health check, starts the receiver through the plug-in and
// connects to it. First as the README's route has a person do it: in a
// source checkout after the build, `claude --plugin-dir plugin mcp list`,
// whose launcher finds build/release, another build folder or a receiver on
// PATH, and when there is none says how to build one; before the folder is
// trusted the client checks nothing and says so; after that handshake,
// tavix-capturectl doctor (beside the receiver) names the missing events.
// Then with the plug-in
// installed for good from what `cmake --install` put in a prefix (its
// marketplace, the receiver in its bin folder). Each handshake leaves the
// plug-in's version in connection.json.
//
//   node mcp_list_test.mjs <tavix-capture> [<cmake> <build folder>]
//
// Without the last two arguments the installed layout is not checked.
// Exit status 0 when every check holds, 1 when not, 2 when it cannot run.

import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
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
  stageCheckout,
  trustFolders,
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

// The server's line in `claude mcp list`, run in `folder`, for a capture
// folder of its own.
async function listServers(args, capture, folder = ws.project, extraEnv = {}) {
  const run = await runClient({ ...ws, project: folder }, [...args, 'mcp', 'list'], {
    ...env,
    ...extraEnv,
    TESSARY_CAPTURE_ROOT: capture,
  });
  const line = run.stdout.split('\n').find((l) => l.startsWith(`${SERVER}:`)) ?? '';
  return { run, line, connection: readRecord(join(capture, 'connection.json')) };
}

// A PATH with the system's tools and no receiver: the launcher needs only sh
// and a few of them.
const bareDirs = ['/usr/bin', '/bin'];
const barePath = bareDirs.join(':');
const receiverOnBarePath = bareDirs.find((dir) => existsSync(join(dir, 'tavix-capture')));
const notBuilt = (checkout) =>
  `tavix-capture is not built: no build/release/tavix-capture or other build in ${checkout}, and none on PATH; ` +
  'build it there with: cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTAVIX_TESTS=OFF && ' +
  'cmake --build build/release -j';

// Source checkouts as a person may have them, each started from the
// checkout's folder (or, as the README has it, from a project's folder with
// the plug-in's full path).
const layouts = [
  { name: 'after the README build (build/release)', builds: { 'build/release': receiver }, connects: true },
  { name: 'after the README build, from a project folder', builds: { 'build/release': receiver }, connects: true, fromProject: true },
  { name: 'with only another build folder (build/dev)', builds: { 'build/dev': receiver }, connects: true },
  { name: 'without a build, with tavix-capture on PATH', builds: {}, path: `${dirname(resolve(receiver))}:${barePath}`, connects: true },
  { name: 'without a build or a receiver on PATH', builds: {}, connects: false },
];
// The README's route switches capture on first.
const ctl = join(dirname(resolve(receiver)), 'tavix-capturectl');
const readmeCapture = join(ws.root, 'capture-checkout-0');
execFileSync(ctl, ['enable'], { env: { ...env, TESSARY_CAPTURE_ROOT: readmeCapture }, stdio: 'ignore' });
for (const [index, layout] of layouts.entries()) {
  const checkout = join(ws.root, `checkout-${index}`);
  stageCheckout(checkout, layout.builds);
  trustFolders(ws, [checkout]);
  const capture = join(ws.root, `capture-checkout-${index}`);
  const listed = layout.fromProject
    ? await listServers(['--plugin-dir', join(checkout, 'plugin')], capture, ws.project, { PATH: barePath })
    : await listServers(['--plugin-dir', 'plugin'], capture, checkout, { PATH: layout.path ?? barePath });
  checks.check(`claude --plugin-dir plugin mcp list in a checkout ${layout.name}`, () => {
    assert.equal(listed.run.status, 0, listed.run.stdout + listed.run.stderr);
    // Without a receiver the launcher stands in for it, so the handshake
    // succeeds too (a failed one would be remembered by the client), but
    // nothing reaches a capture folder.
    assert.equal(listed.line, `${SERVER}: ${checkout}/plugin/bin/start-receiver - ✔ Connected`, listed.run.stdout);
    if (layout.connects) {
      assert.equal(listed.connection?.pluginVersion, PLUGIN_VERSION);
    } else {
      assert.equal(receiverOnBarePath, undefined, `this machine has a receiver in ${receiverOnBarePath}`);
      assert.equal(listed.connection, null);
    }
  });
}

// The launcher alone, without a build: it completes the handshake, answers
// each tool call with the reason as an error result, a notification with
// nothing, and ends with status 1.
const bare = join(ws.root, `checkout-${layouts.findIndex((layout) => !layout.connects)}`);
const launcherRequests = [
  '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"x","version":"1"}}}',
  '{"jsonrpc":"2.0","method":"notifications/initialized"}',
  '{"jsonrpc":"2.0","id":"a \\"quoted\\" id","method":"tools/list"}',
  '{"jsonrpc":"2.0","id":-3,"method":"tools/call","params":{"name":"capture_event","arguments":{}}}',
  '{"jsonrpc":"2.0","id":4,"method":"resources/list"}',
].join('\n');
function runLauncher(launcher, extraEnv) {
  const run = spawnSync(launcher, [], { env: { PATH: barePath, ...extraEnv }, encoding: 'utf8', input: launcherRequests });
  return { ...run, replies: run.stdout.split('\n').filter((l) => l).map((l) => JSON.parse(l)) };
}
// The reason a stand-in launcher gives, checked on its replies.
function assertStandsIn(run, reason) {
  assert.equal(run.status, 1, run.stderr);
  assert.deepEqual(run.replies.map((r) => r.id), [0, 'a "quoted" id', -3, 4]);
  assert.equal(run.replies[0].result.protocolVersion, '2025-06-18');
  assert.equal(run.replies[1].result.tools[0].name, 'capture_event');
  assert.equal(run.replies[2].result.isError, true);
  const text = run.replies[2].result.content[0].text;
  assert.equal(run.replies[3].error.code, -32601);
  assert.match(text, reason);
  assert.equal(run.stderr, `tavix-capture plug-in: ${text}\n`);
}
const alone = runLauncher(join(bare, 'plugin', 'bin', 'start-receiver'), {});
checks.check('the launcher without a build completes the handshake and answers each tool call with the reason', () => {
  assertStandsIn(alone, new RegExp(`^${notBuilt(bare).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));
});

// The README's next step: before the first prompt, doctor finds the
// handshake that mcp list made and no event since.
const doctor = spawnSync(ctl, ['doctor', '--json'], {
  env: { ...env, TESSARY_CAPTURE_ROOT: readmeCapture },
  encoding: 'utf8',
});
checks.check('tavix-capturectl doctor after mcp list names the missing events, not the handshake', () => {
  assert.equal(doctor.status, 1, doctor.stdout + doctor.stderr);
  const report = JSON.parse(doctor.stdout);
  assert.equal(report.problem, 'events', doctor.stdout);
  assert.equal(report.checks.find((c) => c.check === 'handshake')?.pluginVersion, PLUGIN_VERSION);
});

// Before the person has accepted the client's trust prompt in a folder.
const untrusted = join(ws.root, 'checkout-untrusted');
stageCheckout(untrusted, { 'build/release': receiver });
const beforeTrust = await listServers(['--plugin-dir', 'plugin'], join(ws.root, 'capture-untrusted'), untrusted);
checks.check('claude mcp list in a folder not yet trusted starts nothing and says why', () => {
  assert.equal(beforeTrust.run.status, 0, beforeTrust.run.stdout + beforeTrust.run.stderr);
  assert.equal(
    beforeTrust.line,
    `${SERVER}: ${untrusted}/plugin/bin/start-receiver - - Not checked (folder not trusted; run \`claude\` here)`,
    beforeTrust.run.stdout,
  );
  assert.equal(beforeTrust.connection, null);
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
  const launcher = join(prefix, 'share', 'tavix-capture', 'claude-plugin', 'bin', 'start-receiver');
  const installed = await listServers([], join(ws.root, 'capture-installed'));
  checks.check('claude mcp list connects to the installed receiver through the installed plug-in', () => {
    assert.equal(installed.run.status, 0, installed.run.stdout + installed.run.stderr);
    assert.equal(installed.line, `${SERVER}: ${launcher} - ✔ Connected`, installed.run.stdout);
    assert.equal(installed.connection?.pluginVersion, PLUGIN_VERSION);
  });
  // The installed launcher refuses an empty or relative capture folder
  // setting before it starts the receiver, which would touch the folder.
  for (const [setting, reason] of [
    ['', /^TESSARY_CAPTURE_ROOT is set but empty, .*absolute path.*unset TESSARY_CAPTURE_ROOT/],
    ['Capture', /^TESSARY_CAPTURE_ROOT is the relative path Capture, .*absolute path.*unset TESSARY_CAPTURE_ROOT/],
  ]) {
    const project = join(ws.root, `installed-project-${setting.length}`);
    mkdirSync(project);
    const refused = spawnSync(launcher, [], {
      cwd: project,
      env: { PATH: barePath, TESSARY_CAPTURE_ROOT: setting },
      encoding: 'utf8',
      input: launcherRequests,
    });
    checks.check(`the installed launcher refuses TESSARY_CAPTURE_ROOT=${JSON.stringify(setting)}`, () => {
      assertStandsIn({ ...refused, replies: refused.stdout.split('\n').filter((l) => l).map((l) => JSON.parse(l)) }, reason);
      assert.deepEqual(readdirSync(project), []);
    });
  }
}

console.log(`${checks.passed} checks passed, ${checks.failed.length} failed`);
if (checks.failed.length === 0) removeWorkspace(ws);
else console.log(`work folder kept for a look: ${ws.root}`);
process.exit(checks.failed.length === 0 ? 0 : 1);
