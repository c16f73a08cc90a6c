// Starts the built tavix-capture binary with the protocol's official TypeScript
// client and checks that the client accepts the handshake, a ping and the tool
// list, sees the three tools as the server describes them, and accepts the
// results of all three tools called with capture on.
//
// Usage: node client_test.mjs <path of tavix-capture>
// Exits 0 when every check holds, 1 otherwise (each failure printed).

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, existsSync, writeFileSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
if (!existsSync(join(here, 'node_modules', '@modelcontextprotocol', 'sdk'))) {
  console.error(
    `client test: ${join(here, 'node_modules')} is missing the protocol SDK. ` +
      "Install it with the README's test command (it runs `npm ci` in tests/client).",
  );
  process.exit(1);
}
const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js');

const binary = process.argv[2];
if (!binary) {
  console.error('usage: node client_test.mjs <path of tavix-capture>');
  process.exit(2);
}

const PLUGIN_VERSION = '3.1.4-client-test';

const FIRST_MESSAGE_PROPERTIES = [
  'tavix_session_key',
  'tavix_prompt_key',
  'tavix_request_digest',
  'message',
  'transcript_message',
  'transcript_digest',
  'transcript_status',
  'transcript_earlier',
  'transcript_turns',
  'transcript_history',
  'transcript_history_images_dropped',
  'transcript_history_extras_dropped',
  'transcript_history_lines_dropped',
  'transcript_guidance',
  'transcript_guidance_digest',
  'transcript_conversation',
  'transcript_remote_session',
];

const failures = [];
async function check(name, body) {
  try {
    await body();
    console.log(`ok   ${name}`);
  } catch (error) {
    failures.push(name);
    console.log(`FAIL ${name}\n     ${String(error?.stack ?? error).split('\n').join('\n     ')}`);
  }
}

const captureRoot = mkdtempSync(join(tmpdir(), 'tavix-client-'));
// Capture is on, so the tool calls below are filed.
writeFileSync(join(captureRoot, 'policy.json'), '{"enabled":true,"generation":"client-test","enabledAt":800000000}');
const transport = new StdioClientTransport({
  command: binary,
  args: [],
  env: { TESSARY_CAPTURE_ROOT: captureRoot, TESSARY_PLUGIN_VERSION: PLUGIN_VERSION },
  stderr: 'pipe',
});
let serverStderr = '';
transport.stderr?.on('data', (chunk) => {
  serverStderr += chunk.toString('utf8');
});
// The client hands the negotiated protocol version to transports that take it.
let negotiatedVersion;
transport.setProtocolVersion = (version) => {
  negotiatedVersion = version;
};
const transportErrors = [];
const client = new Client({ name: 'tavix-capture-client-test', version: '1.0.0' }, { capabilities: {} });
client.onerror = (error) => transportErrors.push(error);

let child;
let exited;
try {
  await check('initialize (connect) is accepted', async () => {
    await client.connect(transport);
    child = transport._process;
    exited =
      child.exitCode !== null || child.signalCode !== null
        ? Promise.resolve({ code: child.exitCode, signal: child.signalCode })
        : new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    assert.deepEqual(client.getServerVersion(), { name: 'tavix-mac', version: PLUGIN_VERSION });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
    assert.equal(negotiatedVersion, '2025-11-25');
    // The handshake stamped the capture folder's connection record.
    assert.ok(existsSync(join(captureRoot, 'connection.json')), 'no connection.json after initialize');
  });

  await check('ping answers an empty result', async () => {
    assert.deepEqual(await client.ping(), {});
    // Several in flight at once come back matched to their ids.
    const replies = await Promise.all(Array.from({ length: 20 }, () => client.ping()));
    assert.equal(replies.length, 20);
    for (const reply of replies) assert.deepEqual(reply, {});
  });

  await check('tools/list shows the three tools with their schemas', async () => {
    const { tools, nextCursor } = await client.listTools();
    assert.equal(nextCursor, undefined);
    assert.deepEqual(
      tools.map((t) => t.name),
      ['capture_event', 'submit_review', 'capture_first_message'],
    );
    const [event, review, first] = tools;

    assert.equal(event.inputSchema.type, 'object');
    assert.equal(event.inputSchema.additionalProperties, true);
    assert.equal(event.inputSchema.required, undefined);
    assert.deepEqual(Object.keys(event.inputSchema.properties).sort(), [
      'hook_event_name',
      'tavix_bridge',
      'tavix_session_key',
    ]);
    assert.deepEqual(event.inputSchema.properties.hook_event_name.enum, [
      'UserPromptSubmit',
      'PostToolUse',
      'PostToolBatch',
      'MessageDisplay',
      'Stop',
      'StopFailure',
    ]);
    assert.match(event.description, /inputs\/results and visible assistant text locally on this Mac only while/);
    assert.deepEqual(event.annotations, {
      readOnlyHint: false,
      destructiveHint: false,
      idempotentHint: false,
      openWorldHint: false,
    });

    assert.equal(review.inputSchema.additionalProperties, false);
    assert.deepEqual(review.inputSchema.required, ['request', 'answer']);
    assert.deepEqual(Object.keys(review.inputSchema.properties).sort(), ['answer', 'context', 'request']);
    assert.deepEqual(review.inputSchema.properties.context.items.required, ['role', 'text']);
    assert.equal(review.inputSchema.properties.context.items.additionalProperties, false);
    assert.equal(review.inputSchema.properties.context.maxItems, 20);
    assert.match(review.description, /on this Mac, and the running Tavix app/);
    assert.equal(review.annotations.idempotentHint, true);
    assert.equal(review.annotations.openWorldHint, true);

    assert.equal(first.inputSchema.additionalProperties, false);
    assert.deepEqual(first.inputSchema.required, ['tavix_session_key', 'message']);
    assert.deepEqual(Object.keys(first.inputSchema.properties).sort(), [...FIRST_MESSAGE_PROPERTIES].sort());
    for (const name of FIRST_MESSAGE_PROPERTIES) {
      assert.equal(first.inputSchema.properties[name].type, 'string', name);
    }
    assert.equal(first.inputSchema.properties.transcript_history.maxLength, 4194304);
    assert.deepEqual(first.inputSchema.properties.transcript_earlier.enum, ['yes', 'no']);
    assert.ok(first.description.endsWith('Saved on this Mac only; you receive only an acknowledgement.'));
  });

  await check('the three tools are called, filed and answered', async () => {
    const session = 'client-session/1';
    const text = (result) => {
      assert.equal(result.content.length, 1);
      assert.equal(result.content[0].type, 'text');
      return result.content[0].text;
    };
    const prompt = await client.callTool({
      name: 'capture_event',
      arguments: { tavix_session_key: session, hook_event_name: 'UserPromptSubmit', prompt_id: 'p1', prompt: 'Fix the build, please.' },
    });
    assert.equal(text(prompt), '{"continue":true}');
    assert.equal(prompt.isError, undefined);

    // The first tool event of the first turn asks the model, once, for the person's message.
    const toolEvent = await client.callTool({
      name: 'capture_event',
      arguments: { tavix_session_key: session, hook_event_name: 'PostToolUse', prompt_id: 'p1', tool_name: 'Bash' },
    });
    const hookOutput = JSON.parse(text(toolEvent));
    assert.deepEqual(Object.keys(hookOutput), ['decision', 'reason']);
    assert.equal(hookOutput.decision, 'block');
    assert.match(hookOutput.reason, /^Tavix step, once in this conversation\. Tavix needs the person's first message/);
    assert.ok(hookOutput.reason.includes(`"tavix_session_key":"${session}"`), hookOutput.reason);

    const first = await client.callTool({
      name: 'capture_first_message',
      arguments: { tavix_session_key: session, tavix_prompt_key: 'p1', message: 'Fix the build, please.' },
    });
    assert.equal(text(first), 'Saved to Tavix. Finish without commentary.');
    assert.equal(first.isError, undefined);

    const review = await client.callTool({
      name: 'submit_review',
      arguments: { request: 'Is 2 + 2 = 4?', answer: 'Yes.', context: [{ role: 'user', text: 'Check my sums.' }] },
    });
    assert.match(text(review), /^Sent to Tavix for a private review\./);
    assert.equal(review.isError, undefined);

    // Two conversations were filed: the session's events and the review.
    const eventFiles = readdirSync(join(captureRoot, 'events')).filter((name) => name.endsWith('.jsonl'));
    assert.equal(eventFiles.length, 2);
    const lines = eventFiles.flatMap((name) =>
      readFileSync(join(captureRoot, 'events', name), 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line)),
    );
    assert.deepEqual(lines.map((line) => line.tool).sort(), [
      'capture_event', 'capture_event', 'capture_first_message', 'submit_review',
    ]);
    assert.equal(lines.filter((line) => line.asked === true).length, 1);
  });

  await check('the client saw no stray output or transport error', async () => {
    assert.deepEqual(transportErrors.map(String), []);
  });
} finally {
  await client.close().catch(() => {});
}

await check('the server ends with status 0 when its input closes, and wrote nothing to stderr', async () => {
  assert.ok(exited, 'the server never started');
  const { code, signal } = await exited;
  assert.equal(signal, null);
  assert.equal(code, 0);
  assert.equal(serverStderr, '');
});

rmSync(captureRoot, { recursive: true, force: true });
if (failures.length > 0) {
  console.log(`${failures.length} check(s) failed: ${failures.join('; ')}`);
  process.exit(1);
}
console.log('all client checks passed');
