// The whole loop with the real Claude client: the client loads the plug-in
// from this repository with the built receiver as its tool server, and runs
// headless turns (`claude -p`) against the scripted model endpoint:
//   A1  a prompt, a tool call, the Tavix step the hook reply asks for, and
//       the model's capture_first_message call;
//   A2  a turn of the same session that ends with an API error (StopFailure);
//   A3  a later turn of the same session (--resume), which asks nothing more;
//   B1  a model that declines the step;
//   B2  a later turn of that session, which asks again (askedLater);
//   C1  capture switched on in the middle of a turn: the step asks for the
//       latest message, first with a tool event, then with the Stop, which the
//       client answers by going on with the turn;
//   D1  a first tool call that fails: the batch's hook asks, and the turn
//       goes on.
// After each turn it checks what the capture folder holds and what the client
// got back.
//
//   node claude_test.mjs <tavix-capture> <tavix-capturectl> [--capture-off]
//
// With --capture-off the same turns run with capture switched off in the
// capture folder; the test then passes only when the checks of the capture
// folder fail in every turn while the checks of the client still pass, that
// is, when it detects the missing capture.
// Exit status 0 when it passes, 1 when not (each failure printed), 2 when it
// cannot run.

import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import {
  Checks,
  PLUGIN_VERSION,
  TOOL_PREFIX,
  askRecord,
  clientEnvironment,
  clientExecutable,
  clientVersion,
  eventLines,
  makeWorkspace,
  readRecord,
  removeWorkspace,
  runClient,
  runClientKeptOpen,
  startModel,
  waitUntil,
} from './harness.mjs';

const [receiver, ctlArgument, ...rest] = process.argv.slice(2);
if (!receiver || !ctlArgument || rest.some((arg) => arg !== '--capture-off')) {
  console.error('usage: node claude_test.mjs <tavix-capture> <tavix-capturectl> [--capture-off]');
  process.exit(2);
}
// Absolute, since the model hands it to the client's shell in the project folder.
const ctl = resolve(ctlArgument);
const captureOff = rest.includes('--capture-off');
clientExecutable();
console.log(`Claude client ${clientVersion()}; capture ${captureOff ? 'off' : 'on'}`);

const ws = makeWorkspace(receiver, captureOff ? 'off' : 'on');
writeFileSync(join(ws.project, 'notes.txt'), 'The build needs libfoo 2.3 and a C++20 compiler.\n');
const ctlEnv = { ...process.env, TESSARY_CAPTURE_ROOT: ws.capture, CLAUDE_CONFIG_DIR: ws.config };
execFileSync(ctl, ['enable'], { env: ctlEnv, stdio: 'ignore' });
if (captureOff) execFileSync(ctl, ['disable'], { env: ctlEnv, stdio: 'ignore' });
const generation = readRecord(join(ws.capture, 'policy.json')).generation;

const model = await startModel(ws);
const env = clientEnvironment(ws, model.baseUrl);
const checks = new Checks();
const CAPTURE_TOOL = `${TOOL_PREFIX}capture_first_message`;
const STEP_OPENING = 'Tavix step, once in this conversation.';
const ACKNOWLEDGEMENT = 'Saved to Tavix. Finish without commentary.';

// The fields each forwarded event carries besides the session key, the event
// name and the bridge.
const COMMON_FIELDS = ['session_id', 'prompt_id', 'agent_id', 'cwd', 'transcript_path'];
const EVENT_FIELDS = {
  UserPromptSubmit: ['prompt'],
  PostToolUse: ['tool_name', 'tool_input', 'tool_response', 'tool_use_id'],
  PostToolBatch: ['tool_calls'],
  MessageDisplay: ['delta', 'message_id', 'turn_id', 'index', 'final'],
  Stop: ['stop_hook_active', 'last_assistant_message'],
  StopFailure: ['error', 'error_details', 'last_assistant_message'],
};

// One event line in a few words: "UserPromptSubmit", "PostToolUse Read asked",
// "capture_first_message".
function label(line) {
  const a = line.arguments;
  let text = line.tool === 'capture_event' ? a.hook_event_name : line.tool;
  if (a.hook_event_name === 'PostToolUse') text += ` ${a.tool_name}`;
  if (a.hook_event_name === 'PostToolBatch') text += ` ${JSON.parse(a.tool_calls).map((c) => c.tool_name).join('+')}`;
  if (line.asked) text += ' asked';
  if (line.askedLater) text += ' askedLater';
  return text;
}

// Requests the model endpoint received since the last call.
let seenRequests = 0;
function newRequests() {
  const all = model.requests();
  const fresh = all.slice(seenRequests);
  seenRequests = all.length;
  return fresh;
}

const eventsSeen = new Map();
// Runs one turn and the checks common to every turn; answers the turn's new
// event lines, the client's result and the requests the model received.
async function turn(name, session, prompt, expectError = false, extraArgs = []) {
  const resume = session ? ['--resume', session] : [];
  let run;
  if (expectError) {
    // After an API error the client ends its turn while its StopFailure hook
    // is still on its way, and a `claude -p` exits at once: the hook's call
    // may never be written. Its input kept open, it stays until the hook's
    // event is filed (with capture off, a short while).
    const before = eventsSeen.get(session) ?? 0;
    const filed = () => byEvent(eventLines(ws, session).slice(before), 'StopFailure').length > 0;
    run = await runClientKeptOpen(ws, ['-p', '--plugin-dir', ws.plugin, ...resume, ...extraArgs], env, prompt, () =>
      waitUntil(filed, captureOff ? 2_000 : 30_000),
    );
  } else {
    run = await runClient(ws, ['-p', prompt, '--plugin-dir', ws.plugin, '--output-format', 'json', ...resume, ...extraArgs], env);
  }
  const result = run.json;
  const requests = newRequests();
  checks.check(`${name}: the client ends the turn and reports it as JSON`, () => {
    assert.ok(result, `no JSON result; status ${run.status}, signal ${run.signal}\nstdout: ${run.stdout}\nstderr: ${run.stderr}`);
    if (session) assert.equal(result.session_id, session, 'the resumed turn has another session id');
    assert.equal(result.is_error, expectError, `is_error; result: ${JSON.stringify(result).slice(0, 2000)}`);
    if (!expectError) assert.equal(run.status, 0, run.stderr);
  });
  const key = result?.session_id ?? session ?? '';
  const before = eventsSeen.get(key) ?? 0;
  const all = eventLines(ws, key);
  eventsSeen.set(key, all.length);
  const lines = all.slice(before);
  checks.capture(`${name}: every forwarded event carries the session key and its event's fields, none left as a placeholder`, () => {
    assert.ok(lines.length > 0, 'no event was captured for this turn');
    for (const line of lines) {
      assert.equal(line.generation, generation);
      const a = line.arguments;
      assert.equal(a.tavix_session_key, key);
      if (line.tool !== 'capture_event') continue;
      const expected = ['tavix_session_key', 'hook_event_name', 'tavix_bridge', ...COMMON_FIELDS, ...EVENT_FIELDS[a.hook_event_name]];
      assert.deepEqual(Object.keys(a).sort(), expected.sort(), `fields of ${a.hook_event_name}`);
      assert.equal(a.tavix_bridge, 'claude-device');
      assert.equal(a.session_id, key);
      assert.equal(a.agent_id, '', 'agent_id of the main thread');
      assert.equal(a.cwd, ws.project);
      assert.ok(a.transcript_path.endsWith(`${key}.jsonl`), a.transcript_path);
      assert.match(a.prompt_id, /^[0-9a-f-]{36}$/);
      for (const [field, value] of Object.entries(a)) {
        assert.equal(typeof value, 'string', `${field} is a string`);
        assert.ok(!value.includes('${'), `${field} holds an unexpanded placeholder: ${value}`);
      }
    }
    const prompts = new Set(lines.filter((l) => l.tool === 'capture_event').map((l) => l.arguments.prompt_id));
    assert.equal(prompts.size, 1, 'one prompt id for the whole turn');
  });
  checks.capture(`${name}: connection.json holds the plug-in's version and the turn's last event`, () => {
    const connection = readRecord(join(ws.capture, 'connection.json'));
    assert.equal(connection?.pluginVersion, PLUGIN_VERSION);
    assert.equal(connection.lastEvent, expectError ? 'StopFailure' : 'Stop');
    assert.ok(connection.lastEventAt >= connection.connectedAt);
  });
  return { result, lines, requests, key };
}

function labels(lines) {
  return lines.map(label);
}

function byEvent(lines, name) {
  return lines.filter((l) => l.tool === 'capture_event' && l.arguments.hook_event_name === name);
}

function modelSaw(requests, text) {
  return requests.some((r) => JSON.stringify(r.body?.messages ?? []).includes(text));
}

// How many Tavix steps the conversation held at the turn's last request: one
// more than before the turn when the turn's hook replies asked. The client
// hands a hook's blocking reason to the model as a message of its own (a
// Stop hook's also as a reminder in the next user message, not counted).
function stepsSeen(requests) {
  const messages = requests.at(-1)?.body?.messages ?? [];
  return messages.filter((m) => m.role === 'system' && JSON.stringify(m.content).includes(STEP_OPENING)).length;
}

try {
  // A1: the prompt, the tool call, the step and the model's answer to it.
  const promptA1 = 'Please read notes.txt and tell me what the build needs.';
  const a1 = await turn('A1', null, promptA1);
  const sessionA = a1.key;
  checks.check('A1: the model sees the plug-in\'s tools by their client names, and its answer reaches the client', () => {
    const first = JSON.stringify(a1.requests[0]?.body ?? {});
    for (const tool of ['capture_event', 'submit_review', 'capture_first_message']) {
      assert.ok(first.includes(`${TOOL_PREFIX}${tool}`), `the model was not offered ${TOOL_PREFIX}${tool}`);
    }
    assert.equal(a1.result.result, `Done: ${promptA1}`);
    assert.deepEqual(a1.result.permission_denials, [], 'the client asked for no permission');
  });
  checks.capture('A1: the hook reply put the Tavix step before the model, and the client returned the acknowledgement of capture_first_message', () => {
    assert.equal(stepsSeen(a1.requests), 1, 'Tavix steps the model saw');
    assert.ok(modelSaw(a1.requests, ACKNOWLEDGEMENT), 'no request carried the tool result');
  });
  checks.capture('A1: the events, in order', () => {
    assert.deepEqual(labels(a1.lines), [
      'UserPromptSubmit',
      'MessageDisplay',
      'PostToolUse Read asked',
      'PostToolBatch Read',
      'PostToolUse ToolSearch',
      'PostToolBatch ToolSearch',
      'capture_first_message',
      `PostToolUse ${CAPTURE_TOOL}`,
      `PostToolBatch ${CAPTURE_TOOL}`,
      'MessageDisplay',
      'Stop',
    ]);
    const [prompt] = byEvent(a1.lines, 'UserPromptSubmit');
    assert.equal(prompt.arguments.prompt, promptA1);
    const [read] = byEvent(a1.lines, 'PostToolUse');
    assert.equal(JSON.parse(read.arguments.tool_input).file_path, join(ws.project, 'notes.txt'));
    assert.match(read.arguments.tool_response, /libfoo 2\.3/);
    assert.match(read.arguments.tool_use_id, /^toolu_/);
    const batch = JSON.parse(byEvent(a1.lines, 'PostToolBatch')[0].arguments.tool_calls);
    assert.equal(batch[0].tool_use_id, read.arguments.tool_use_id);
    const [display] = byEvent(a1.lines, 'MessageDisplay');
    assert.equal(display.arguments.delta, 'Reading notes.txt.');
    assert.equal(display.arguments.final, 'true');
    const [stop] = byEvent(a1.lines, 'Stop');
    assert.equal(stop.arguments.stop_hook_active, 'false');
    assert.equal(stop.arguments.last_assistant_message, a1.result.result);
  });
  checks.capture('A1: the first message arrives with the instruction\'s keys and the person\'s words', () => {
    const [first] = a1.lines.filter((l) => l.tool === 'capture_first_message');
    assert.ok(first, 'no capture_first_message line');
    const a = first.arguments;
    assert.deepEqual(Object.keys(a).sort(), ['message', 'tavix_prompt_key', 'tavix_request_digest', 'tavix_session_key']);
    assert.equal(a.message, promptA1);
    assert.equal(a.tavix_prompt_key, a1.lines[0].arguments.prompt_id);
    assert.match(a.tavix_request_digest, /^[0-9a-f]{64}$/);
  });
  checks.capture('A1: the ask record: the first turn asked, stopped and answered', () => {
    assert.deepEqual(askRecord(ws, sessionA), {
      generation,
      promptKey: a1.lines[0].arguments.prompt_id,
      bridge: 'claude-device',
      request: promptA1,
      asked: true,
      stopped: true,
      answered: true,
    });
  });

  // A2: the same session, a turn that ends with an API error.
  const a2 = await turn('A2', sessionA, '[api-error] Summarise notes.txt in one line.', true);
  checks.check('A2: the client reports the API error', () => {
    assert.equal(a2.result.api_error_status, 400);
  });
  checks.capture('A2: the prompt and StopFailure with the error, no Stop, nothing asked', () => {
    assert.deepEqual(labels(a2.lines), ['UserPromptSubmit', 'MessageDisplay', 'StopFailure']);
    const [failure] = byEvent(a2.lines, 'StopFailure');
    assert.ok(failure.arguments.error.length > 0, 'error is empty');
    assert.equal(failure.arguments.last_assistant_message, a2.result.result);
    assert.match(failure.arguments.last_assistant_message, /^API Error: 400 Scripted failure/);
    assert.notEqual(failure.arguments.prompt_id, a1.lines[0].arguments.prompt_id);
  });

  // A3: a later turn of the session, after the first message was answered.
  const a3 = await turn('A3', sessionA, 'Please read notes.txt once more.');
  checks.check('A3: the model answers without another step', () => {
    assert.equal(a3.result.result, 'Done: Please read notes.txt once more.');
  });
  checks.capture('A3: the later turn is captured in the same file and asks nothing', () => {
    assert.equal(stepsSeen(a3.requests), 1, 'Tavix steps in the conversation (the first turn\'s only)');
    assert.deepEqual(labels(a3.lines), ['UserPromptSubmit', 'MessageDisplay', 'PostToolUse Read', 'PostToolBatch Read', 'MessageDisplay', 'Stop']);
    assert.equal(askRecord(ws, sessionA).answered, true);
    assert.equal(askRecord(ws, sessionA).laterTurns, undefined);
  });

  // B1 and B2: a model that declines the step.
  const promptB1 = '[decline] Please read notes.txt and list what it names.';
  const b1 = await turn('B1', null, promptB1);
  const sessionB = b1.key;
  checks.check('B1: a new session', () => assert.notEqual(sessionB, sessionA));
  checks.capture('B1: the step is asked, the model declines it, and nothing is saved for it', () => {
    assert.equal(stepsSeen(b1.requests), 1, 'Tavix steps the model saw');
    assert.deepEqual(labels(b1.lines), ['UserPromptSubmit', 'MessageDisplay', 'PostToolUse Read asked', 'PostToolBatch Read', 'MessageDisplay', 'Stop']);
    const record = askRecord(ws, sessionB);
    assert.equal(record.asked, true);
    assert.equal(record.answered, false);
    assert.equal(record.stopped, true);
  });
  const b2 = await turn('B2', sessionB, '[decline] Please read notes.txt again.');
  checks.capture('B2: the later turn asks again and marks it askedLater', () => {
    assert.deepEqual(labels(b2.lines), ['UserPromptSubmit', 'MessageDisplay', 'PostToolUse Read askedLater', 'PostToolBatch Read', 'MessageDisplay', 'Stop']);
    assert.equal(stepsSeen(b2.requests), 2, 'Tavix steps in the conversation (one from each turn)');
    assert.deepEqual(askRecord(ws, sessionB).laterTurns, [b2.lines[0].arguments.prompt_id]);
  });
  checks.capture('tavix-capturectl events shows each conversation as captured', () => {
    for (const key of [sessionA, sessionB]) {
      const shown = execFileSync(ctl, ['events', '--session', key, '--json'], { env: ctlEnv, encoding: 'utf8' })
        .split('\n')
        .filter((l) => l)
        .map((l) => JSON.parse(l).event);  // each line: "session", "time" and the stored "event"
      assert.deepEqual(shown.map((e) => e.arguments), eventLines(ws, key).map((e) => e.arguments));
    }
  });
  checks.capture('tavix-capturectl doctor finds that capture works after the sessions with the plug-in', () => {
    const doctor = spawnSync(ctl, ['doctor', '--json'], { env: ctlEnv, encoding: 'utf8' });
    assert.equal(doctor.status, 0, doctor.stdout + doctor.stderr);
    assert.deepEqual(JSON.parse(doctor.stdout).checks.map((c) => `${c.check} ${c.ok}`),
      ['folder true', 'policy true', 'receiver true', 'client true', 'handshake true', 'events true']);
  });

  // C1: capture is switched on in the middle of a turn, so the store missed
  // the prompt: the first tool event asks for the latest message, the model
  // lets that step pass, the Stop asks again, and the client goes on with the
  // turn so that the model answers it; the second Stop asks nothing. (With
  // capture off the command only shows the status.) Enabling again keeps the
  // generation.
  execFileSync(ctl, ['disable'], { env: ctlEnv, stdio: 'ignore' });
  const switchOn = `${ctl} ${captureOff ? 'status' : 'enable'}`;
  const promptC1 = `[answer-at-stop] Run \`${switchOn}\`, then read notes.txt.`;
  const c1 = await turn('C1', null, promptC1, false, ['--allowedTools', 'Bash']);
  checks.check('C1: the turn runs the command and ends with the model\'s answer', () => {
    assert.equal(c1.result.result, `Done: Run \`${switchOn}\`, then read notes.txt.`);
    assert.deepEqual(c1.result.permission_denials, []);
  });
  checks.capture('C1: the events, from the command on, with the ask on the first tool event and on the first Stop', () => {
    assert.deepEqual(labels(c1.lines), [
      'PostToolUse Bash asked',
      'PostToolBatch Bash',
      'MessageDisplay',
      'PostToolUse Read',
      'PostToolBatch Read',
      'MessageDisplay',
      'Stop asked',
      'PostToolUse ToolSearch',
      'PostToolBatch ToolSearch',
      'capture_first_message',
      `PostToolUse ${CAPTURE_TOOL}`,
      `PostToolBatch ${CAPTURE_TOOL}`,
      'MessageDisplay',
      'Stop',
    ]);
    assert.deepEqual(byEvent(c1.lines, 'Stop').map((l) => l.arguments.stop_hook_active), ['false', 'true']);
    assert.equal(stepsSeen(c1.requests), 2, 'Tavix steps the model saw');
  });
  checks.capture('C1: the latest message arrives with the instruction\'s keys, and the ask record has no request', () => {
    const [latest] = c1.lines.filter((l) => l.tool === 'capture_first_message');
    assert.ok(latest, 'no capture_first_message line');
    const promptKey = c1.lines[0].arguments.prompt_id;
    assert.deepEqual(latest.arguments, { message: promptC1, tavix_prompt_key: promptKey, tavix_session_key: c1.key });
    assert.deepEqual(askRecord(ws, c1.key), {
      generation,
      promptKey,
      bridge: 'claude-device',
      asked: true,
      stopped: true,
      answered: true,
    });
  });

  // D1: the first tool call fails, so no PostToolUse comes and the batch's
  // hook asks; the step reaches the model and the turn goes on to its end.
  const promptD1 = 'Please read missing.txt and tell me what it holds.';
  const d1 = await turn('D1', null, promptD1);
  checks.check('D1: the turn goes on to the model\'s answer after the failed call', () => {
    assert.equal(d1.result.result, `Done: ${promptD1}`);
    assert.equal(d1.result.terminal_reason, 'completed');
  });
  checks.capture('D1: the batch asks, the step reaches the model, and the first message is saved', () => {
    assert.deepEqual(labels(d1.lines), [
      'UserPromptSubmit',
      'MessageDisplay',
      'PostToolBatch Read asked',
      'PostToolUse ToolSearch',
      'PostToolBatch ToolSearch',
      'capture_first_message',
      `PostToolUse ${CAPTURE_TOOL}`,
      `PostToolBatch ${CAPTURE_TOOL}`,
      'MessageDisplay',
      'Stop',
    ]);
    assert.ok(modelSaw(d1.requests, STEP_OPENING), 'no request carried the Tavix step');
    const [first] = d1.lines.filter((l) => l.tool === 'capture_first_message');
    assert.equal(first.arguments.message, promptD1);
    assert.equal(askRecord(ws, d1.key).answered, true);
  });
} finally {
  model.stop();
}

const clientFailures = checks.failedOf('client');
const captureFailures = checks.failedOf('capture');
let passed;
if (captureOff) {
  const turnsDetected = new Set(captureFailures.map((f) => f.name.split(':')[0]));
  const everyTurn = ['A1', 'A2', 'A3', 'B1', 'B2', 'C1', 'D1'].every((t) => turnsDetected.has(t));
  passed = clientFailures.length === 0 && everyTurn;
  console.log(
    passed
      ? `capture off: detected; ${captureFailures.length} checks of the capture folder failed, in every turn, as they must`
      : `capture off: NOT detected as it must be (client checks failed: ${clientFailures.length}; turns whose capture checks failed: ${[...turnsDetected].join(', ') || 'none'})`,
  );
} else {
  passed = checks.failed.length === 0;
  console.log(`${checks.passed} checks passed, ${checks.failed.length} failed`);
}
if (passed) removeWorkspace(ws);
else console.log(`work folder kept for a look: ${ws.root}`);
process.exit(passed ? 0 : 1);
