// Makes tests/page/plugin_session.jsonl: the event file of a real session of
// the pinned Claude client with the plug-in and the built receiver, against
// the scripted model of tests/claude, so that the page test reads a
// conversation in exactly the shapes the plug-in's hooks send. Three turns:
// a Read of a file that is missing (its call fails: only the step's batch
// carries it) after which the model saves the person's message (ToolSearch,
// capture_first_message), a Read that succeeds, and a turn whose request the
// model refuses (StopFailure). The prompts carry Markdown, which the scripted
// model's answers repeat. The work folder's path is replaced by /home/me.
//
// Run it again when the plug-in's hooks change (tests/claude's node_modules
// must be installed):
//   node tests/page/make_fixture.mjs build/dev/tavix-capture build/dev/tavix-capturectl

import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  clientEnvironment,
  makeWorkspace,
  removeWorkspace,
  runClient,
  runClientKeptOpen,
  sessionDigest,
  startModel,
  waitUntil,
  eventLines,
} from '../claude/harness.mjs';

const [receiver, ctl] = process.argv.slice(2);
if (!receiver || !ctl) {
  console.error('usage: node make_fixture.mjs TAVIX_CAPTURE TAVIX_CAPTURECTL');
  process.exit(2);
}
const ws = makeWorkspace(receiver, 'fixture');
writeFileSync(join(ws.project, 'notes.txt'), 'The build needs **libfoo 2.3** and a C++20 compiler.\n');
execFileSync(ctl, ['enable'], { env: { ...process.env, TESSARY_CAPTURE_ROOT: ws.capture }, stdio: 'ignore' });
const model = await startModel(ws);
const env = clientEnvironment(ws, model.baseUrl);
const args = ['--plugin-dir', ws.plugin];
try {
  const first = await runClient(ws, ['-p', 'Please read missing.txt and tell me **what** it holds.', ...args, '--output-format', 'json'], env);
  const key = first.json?.session_id;
  if (!key) throw new Error(`no session: ${first.stdout}\n${first.stderr}`);
  await runClient(ws, ['-p', 'Now read notes.txt, and list:\n\n- the `library`\n- the compiler', ...args, '--output-format', 'json', '--resume', key], env);
  const before = eventLines(ws, key).length;
  await runClientKeptOpen(ws, ['-p', ...args, '--resume', key], env, '[api-error] One more _question_.', () =>
    waitUntil(() => eventLines(ws, key).slice(before).some((l) => l.arguments.hook_event_name === 'StopFailure'), 30_000));
  const text = readFileSync(join(ws.capture, 'events', `${sessionDigest(key)}.jsonl`), 'utf8');
  const out = new URL('plugin_session.jsonl', import.meta.url);
  writeFileSync(out, text.split(ws.root).join('/home/me'));
  console.log(`wrote ${out.pathname}: ${text.split('\n').length - 1} events`);
} finally {
  model.stop();
  removeWorkspace(ws);
}
