// Opens the page that "tavix-capturectl page" writes in Debian's Chromium,
// headless, and checks what a reader gets: every captured text shown as text,
// no element or attribute made from captured markup, nothing requested from
// anywhere, a layout that fits a phone and a wide screen, light, dark and
// print.
//
// The conversations are filed by the real receiver through its standard
// input, plus a few lines written straight into an event file (bytes that are
// not UTF-8, a line cut short, events of kinds the page does not know).
//
// Usage: node page_test.mjs TAVIX_CAPTURE TAVIX_CAPTURECTL SCREENSHOT_DIR

import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { appendFileSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';

const [receiverPath, ctlPath, screenshotDir] = process.argv.slice(2);
if (!receiverPath || !ctlPath || !screenshotDir) {
  console.error('usage: node page_test.mjs TAVIX_CAPTURE TAVIX_CAPTURECTL SCREENSHOT_DIR');
  process.exit(2);
}
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  console.error('page test: playwright-core is missing: run "npm ci" in tests/page (scripts/test.sh does)');
  process.exit(1);
}
const CHROMIUM = '/usr/bin/chromium';
if (!existsSync(CHROMIUM)) {
  console.error('page test: /usr/bin/chromium is missing: install the Debian package chromium (scripts/setup-deps.sh does)');
  process.exit(1);
}

const work = mkdtempSync(join(tmpdir(), 'tavix-page-'));
const capture = join(work, 'capture');
const env = { ...process.env, TESSARY_CAPTURE_ROOT: capture, TZ: 'Europe/Berlin' };
execFileSync(ctlPath, ['enable'], { env, stdio: 'ignore' });

// --- the captured texts -----------------------------------------------------

// Hostile texts and what the page must show of each: markup as its
// characters, controls and reordering characters as visible marks.
// The page's own elements and attributes: nothing else may appear.
const TAGS = ['html', 'head', 'meta', 'title', 'style', 'body', 'div', 'header', 'h1', 'h2', 'p', 'time', 'nav',
  'ol', 'ul', 'li', 'a', 'main', 'section', 'span', 'details', 'summary', 'dl', 'dt', 'dd', 'br', 'strong', 'em',
  'code', 'pre', 'blockquote', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'hr', 'del', 'mark'];
const ATTRIBUTES = ['lang', 'charset', 'http-equiv', 'content', 'name', 'class', 'datetime', 'title', 'href', 'id',
  'open', 'start'];

const HOSTILE = [
  ['<script>alert(1)</script>', '<script>alert(1)</script>'],
  ['<img src=x onerror=alert(2)>', '<img src=x onerror=alert(2)>'],
  ['"><svg onload=alert(3)>', '"><svg onload=alert(3)>'],
  ["' onmouseover='alert(4)' x='", "' onmouseover='alert(4)' x='"],
  ['&lt;b&gt;already escaped&amp;', '&lt;b&gt;already escaped&amp;'],
  ['</title></style></textarea><!-- -->', '</title></style></textarea><!-- -->'],
  ['<a href="javascript:alert(5)">link</a>', '<a href="javascript:alert(5)">link</a>'],
  ['<link rel=stylesheet href=http://127.0.0.1:9/x.css>', '<link rel=stylesheet href=http://127.0.0.1:9/x.css>'],
  ['colour \u001b[31mred\u001b[0m', 'colour \u241b[31mred\u241b[0m'],
  ['nul \u0000 bell \u0007 del \u007f', 'nul \u2400 bell \u2407 del \u2421'],
  ['C1 \u0085 \u009b', 'C1 U+0085 U+009B'],
  ['left \u202eright\u202c \u2066isolate\u2069', 'left U+202ErightU+202C U+2066isolateU+2069'],
  ['cr alone\rhere', 'cr alone\u240dhere'],
  ['caf\u00e9 \u{1F469}\u200D\u{1F4BB} \u4e2d\u6587', 'caf\u00e9 \u{1F469}\u200D\u{1F4BB} \u4e2d\u6587'],
];
const LONG = 'x'.repeat(150_000);

const SESSION = 'session-page-test';
const PROMPT = 'Why does the <parser> fail on "a & b"?';
const common = { tavix_session_key: SESSION, session_id: SESSION, cwd: '/home/me/p', transcript_path: '/home/me/t.jsonl' };

function event(fields) {
  return { name: 'capture_event', arguments: { ...common, ...fields } };
}

const calls = [
  event({ hook_event_name: 'UserPromptSubmit', prompt_id: 'p1', prompt: PROMPT }),
  event({
    hook_event_name: 'PostToolUse', prompt_id: 'p1', tool_name: 'Bash', tool_use_id: 't1',
    tool_input: JSON.stringify({ command: HOSTILE[0][0], description: HOSTILE[1][0] }),
    tool_response: JSON.stringify({ stdout: 'line\n'.repeat(200), stderr: HOSTILE[8][0], interrupted: false }),
  }),
  { name: 'capture_first_message', arguments: { tavix_session_key: SESSION, tavix_prompt_key: 'p1', message: PROMPT } },
  event({ hook_event_name: 'MessageDisplay', prompt_id: 'p1', delta: HOSTILE[2][0] }),
  // A tool whose name and input keys are markup.
  event({
    hook_event_name: 'PostToolUse', prompt_id: 'p1', tool_name: HOSTILE[3][0],
    tool_input: { [HOSTILE[4][0]]: HOSTILE[5][0], link: HOSTILE[6][0], nested: { deeper: { deepest: { list: ['deep <u>text</u>'] } } } },
    tool_response: HOSTILE[7][0],
  }),
  event({ hook_event_name: 'Stop', prompt_id: 'p1', stop_hook_active: false, last_assistant_message: HOSTILE[9][0] }),
  event({ hook_event_name: 'UserPromptSubmit', prompt_id: 'p2', prompt: HOSTILE[10][0] }),
  event({ hook_event_name: 'StopFailure', prompt_id: 'p2', error: 'rate_limit', error_details: HOSTILE[11][0], last_assistant_message: HOSTILE[12][0] }),
  event({ hook_event_name: 'UserPromptSubmit', prompt_id: 'p3', prompt: LONG }),
  { name: 'submit_review', arguments: { request: 'Is this right?', answer: HOSTILE[13][0], context: [{ role: 'user', text: 'Earlier question' }, { role: 'tool result', text: 'Tool said <b>no</b>' }] } },
];

// Files the calls through one receiver, as a client would.
async function file(callsToFile) {
  const receiver = spawn(receiverPath, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const replies = createInterface({ input: receiver.stdout })[Symbol.asyncIterator]();
  const send = async (message) => {
    receiver.stdin.write(JSON.stringify(message) + '\n');
    const { value } = await replies.next();
    return JSON.parse(value);
  };
  await send({ jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'page-test', version: '1' } } });
  let id = 1;
  const answers = [];
  for (const params of callsToFile) {
    const reply = await send({ jsonrpc: '2.0', id: id++, method: 'tools/call', params });
    assert.ok(reply.result && !reply.result.isError, `filed ${JSON.stringify(params).slice(0, 80)}: ${JSON.stringify(reply)}`);
    answers.push(reply.result.content[0].text);
  }
  receiver.stdin.end();
  await new Promise((resolve) => receiver.on('close', resolve));
  return answers;
}
const answers = await file(calls);
assert.match(answers[1], /"decision":"block"/, 'the first tool call asks for the first message');

// Lines the receiver would never write, straight into an event file of their own.
const oddFile = join(capture, 'events', 'f'.repeat(64) + '.jsonl');
appendFileSync(oddFile, Buffer.concat([
  Buffer.from('{"at":787000000,"generation":"g","tool":"capture_event","arguments":{"hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{"file_path":"/etc/hosts"}}}\n'),
  Buffer.from('{"at":787000001,"generation":"g","tool":"capture_event","arguments":{"hook_event_name":"SessionStart","source":"<b>startup</b>"}}\n'),
  Buffer.from('{"at":787000002,"generation":"g","tool":"unknown_tool","arguments":{"x":"<i>y</i>"}}\n'),
  Buffer.from('{"at":787000003,"generation":"g","tool":"capture_event","arguments":{"hook_event_name":"UserPromptSubmit","prompt":"asked later"},"askedLater":true,"truncated":true}\n'),
  Buffer.from('not json <b>bytes \xff\xfe here</b>\n', 'latin1'),
  Buffer.from('{"at":787000004,"torn'),
]));

// --- the page ----------------------------------------------------------------

const pagePath = join(work, 'page.html');
execFileSync(ctlPath, ['page', '-o', pagePath], { env, stdio: ['ignore', 'ignore', 'inherit'] });
assert.equal(statSync(pagePath).mode & 0o777, 0o600, 'the page is owner-only, like the capture folder');
assert.deepEqual(readdirSync(work).filter((name) => name.startsWith('.page.html.')), [], 'no temporary file is left');
const pageURL = pathToFileURL(pagePath).href;

// A server that counts whatever reaches it: nothing from the page may.
let serverHits = 0;
const server = createServer((request, response) => { serverHits++; response.end('x'); });
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const serverURL = `http://127.0.0.1:${server.address().port}`;

const profile = mkdtempSync(join(tmpdir(), 'tavix-page-profile-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: CHROMIUM,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
  viewport: { width: 1400, height: 900 },
});
const requests = [];
const consoleMessages = [];
context.on('request', (request) => requests.push(request.url()));
const page = context.pages()[0] ?? await context.newPage();
page.on('console', (message) => consoleMessages.push(message.text()));
page.on('pageerror', (error) => consoleMessages.push(String(error)));

// Elements, attributes and links on the page that are not the page's own.
async function strangers(browserPage) {
  return browserPage.evaluate(([tags, attributes]) => {
    const found = { tags: new Set(), attributes: new Set(), hrefs: new Set() };
    for (const element of document.querySelectorAll('*')) {
      if (!tags.includes(element.localName)) found.tags.add(element.localName);
      for (const attribute of element.attributes) {
        if (!attributes.includes(attribute.name)) found.attributes.add(attribute.name);
        if (attribute.name === 'href' && !/^#(c-[0-9a-f]{64}|e-\d+-\d+)$/.test(attribute.value)) found.hrefs.add(attribute.value);
      }
    }
    return { tags: [...found.tags], attributes: [...found.attributes], hrefs: [...found.hrefs] };
  }, [TAGS, ATTRIBUTES]);
}

let failures = 0;
async function check(name, body) {
  try {
    await body();
    console.log(`ok - ${name}`);
  } catch (error) {
    failures++;
    console.log(`not ok - ${name}\n${String(error.stack || error).replace(/^/gm, '  ')}`);
  }
}

try {
  await page.goto(pageURL);
  const text = await page.evaluate(() => document.body.textContent);

  await check('every captured text is shown as text, controls as visible marks', async () => {
    for (const [captured, shown] of HOSTILE) {
      assert.ok(text.includes(shown), `the page shows ${JSON.stringify(shown)} for ${JSON.stringify(captured)}`);
    }
    assert.ok(text.includes(PROMPT));
    assert.ok(text.includes('<b>startup</b>') && text.includes('<i>y</i>'), 'unknown events are shown raw');
    assert.ok(text.includes('not json <b>bytes \ufffd\ufffd here</b>'), 'bytes that are not UTF-8 show as U+FFFD');
    assert.match(text, /(?<!x)x{100000}\s*\u2026 50,000 more characters not shown/, 'a long text is cut with its count');
    assert.ok(!text.includes('x'.repeat(100_001)));
  });

  await check('each kind of event is shown for what it is', async () => {
    const kinds = await page.$$eval('.event .kind', (elements) => elements.map((e) => e.textContent));
    for (const kind of ['Prompt', 'Bash', 'The person\'s message, as the model sent it back', 'Assistant',
      HOSTILE[3][0], 'Assistant, at the end of the turn', 'Turn failed', 'Submitted for review',
      'Read', 'Unknown event: capture_event SessionStart (shown as stored)',
      'Unknown event: unknown_tool (shown as stored)', 'Not a whole event (shown as stored)']) {
      assert.ok(kinds.includes(kind), `an event headed ${JSON.stringify(kind)} among ${JSON.stringify(kinds)}`);
    }
    const badges = await page.$$eval('.badge', (elements) => elements.map((e) => e.textContent));
    assert.ok(badges.some((b) => b.includes('first message here')), 'the ask of the first turn is marked');
    assert.ok(badges.some((b) => b.includes('at a later turn')), 'an ask at a later turn is marked');
    assert.ok(badges.some((b) => b.startsWith('truncated')), 'a cut event is marked');
    const folded = await page.$$eval('details > summary', (elements) => elements.map((e) => e.textContent));
    assert.ok(folded.some((s) => /^Output · [\d.]+ KB/.test(s)), `a long output is folded with its size: ${JSON.stringify(folded)}`);
    assert.ok(text.includes('5 events, and the start of one more that its writer did not finish'), 'a torn last line is counted');
    const times = await page.$$eval('time[datetime]', (elements) => elements.map((e) => [e.getAttribute('datetime'), e.textContent]));
    assert.ok(times.some(([iso, shown]) => iso === '2025-12-09T19:06:40.000Z' && shown === '2025-12-09 20:06:40 19:06:40 UTC'),
      `times are local (TZ) with UTC beside them and in datetime: ${JSON.stringify(times.slice(-3))}`);
    assert.ok(text.includes('Europe/Berlin'), 'the page says which time zone its times are in');
    const index = await page.$$eval('nav.index a', (links) => links.map((a) => a.getAttribute('href')));
    assert.equal(index.length, 3, 'an index of the three conversations');
    for (const href of index) assert.equal(await page.locator(href).count(), 1, `${href} leads to its conversation`);
  });

  await check('no element or attribute comes from captured markup', async () => {
    assert.deepEqual(await strangers(page), { tags: [], attributes: [], hrefs: [] });
  });

  await check('the index says of each conversation when, where, which session, how many turns and its first prompt', async () => {
    const entries = await page.$$eval('nav.index li', (items) => items.map((li) => ({
      text: li.innerText,
      project: li.querySelector('.fact[title]')?.getAttribute('title') ?? null,
      projectShown: li.querySelector('.fact[title]')?.textContent ?? null,
      times: [...li.querySelectorAll('time[datetime]')].map((t) => t.getAttribute('datetime')),
    })));
    const ours = entries.find((e) => e.text.includes(PROMPT));
    assert.ok(ours, `an entry with the first prompt: ${JSON.stringify(entries)}`);
    assert.equal(ours.project, '/home/me/p', 'the whole folder on hover');
    assert.equal(ours.projectShown, 'p', 'the project folder, its last part');
    assert.ok(ours.text.includes(SESSION.slice(0, 8)) && !ours.text.includes(SESSION), `the session key's first 8 characters: ${ours.text}`);
    assert.match(ours.text, /\b3 turns\b/);
    assert.equal(ours.times.length, 2, 'its time range');
    assert.ok(ours.times[0] < ours.times[1]);
  });

  await check('the page loads nothing and its policy forbids every fetch', async () => {
    const policy = await page.getAttribute('meta[http-equiv="Content-Security-Policy"]', 'content');
    assert.match(policy, /default-src 'none'/);
    assert.match(policy, /script-src 'none'/);
    assert.deepEqual(requests, [pageURL], 'the page file is the only request');
    // Even markup put into the page later cannot fetch anything.
    await page.evaluate((url) => {
      document.body.insertAdjacentHTML('beforeend', `<img src="${url}/img"><link rel="stylesheet" href="${url}/css"><iframe src="${url}/frame"></iframe>`);
      fetch(`${url}/fetch`).catch(() => {});
      new Image().src = `${url}/image`;
    }, serverURL);
    await page.waitForTimeout(500);
    assert.equal(serverHits, 0, 'nothing reached the server');
    assert.ok(consoleMessages.some((m) => /Content Security Policy/.test(m)), 'the browser refused them by the policy');
  });

  await check('its own style sheet applies (the policy allows it by digest)', async () => {
    await page.goto(pageURL);
    const radius = await page.$eval('.event', (e) => getComputedStyle(e).borderTopLeftRadius);
    assert.equal(radius, '6.4px');
  });

  await check('fits a phone and a wide screen, with screenshots', async () => {
    mkdirSync(screenshotDir, { recursive: true });
    for (const [width, height, name] of [[390, 844, 'hostile-phone.png'], [1280, 800, 'hostile-wide.png']]) {
      await page.setViewportSize({ width, height });
      await page.goto(pageURL);
      const widths = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
      assert.ok(widths[0] <= widths[1], `nothing wider than the window at ${width} px: ${widths}`);
      const shot = join(screenshotDir, name);
      await page.screenshot({ path: shot });
      assert.ok(statSync(shot).size > 10_000, `${name} shows something`);
    }
  });

  await check('light, dark and print', async () => {
    const background = () => page.$eval('body', (e) => getComputedStyle(e).backgroundColor);
    await page.emulateMedia({ colorScheme: 'light', media: 'screen' });
    const light = await background();
    await page.emulateMedia({ colorScheme: 'dark', media: 'screen' });
    const dark = await background();
    await page.emulateMedia({ colorScheme: 'dark', media: 'print' });
    const print = await background();
    assert.notEqual(light, dark);
    assert.equal(print, 'rgb(255, 255, 255)', 'printed on white, whatever the scheme');
    const foldedShown = () => page.$$eval('details:not([open]) > summary + *', (elements) =>
      elements.map((e) => e.checkVisibility() && e.getBoundingClientRect().height > 0));
    const printed = await foldedShown();
    assert.ok(printed.length > 0 && printed.every(Boolean), `folded texts are printed: ${printed}`);
    await page.emulateMedia({ colorScheme: 'light', media: 'screen' });
    assert.ok((await foldedShown()).every((shown) => !shown), 'and folded on the screen');
    const pdf = await page.pdf({ format: 'A4' });
    assert.ok(pdf.length > 10_000, 'prints');
  });

  await check('writes to standard output and names conversations as "events" does', async () => {
    const one = execFileSync(ctlPath, ['page', SESSION], { env }).toString();
    assert.match(one, /^<!DOCTYPE html>/);
    assert.ok(!one.includes('<nav'), 'one conversation has no index');
    const events = execFileSync(ctlPath, ['events', '-s', SESSION], { env }).toString();
    const heading = events.split('\n').find((line) => line.startsWith('Conversation '));
    const short = heading.split(' ')[1].replace(/:$/, '');
    assert.ok(one.includes(`<h2>Conversation ${short}: Why does the &lt;parser&gt; fail on &quot;a &amp; b&quot;?</h2>`));
    assert.equal(execFileSync(ctlPath, ['page', short.slice(0, 6)], { env }).toString().length, one.length);
    const fails = (args) => {
      try {
        execFileSync(ctlPath, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
      } catch (error) {
        return [error.status, error.stderr.toString()];
      }
      return [0, ''];
    };
    const [notFound, notFoundMessage] = fails(['page', 'no-such-conversation']);
    assert.equal(notFound, 2);
    assert.ok(notFoundMessage.startsWith(
      `tavix-capturectl: no conversation in ${capture} is named "no-such-conversation".\nA conversation is named by its session key`),
    notFoundMessage);
    const [status, message] = fails(['page', '-o', join(work, 'missing', 'page.html')]);
    assert.equal(status, 2);
    assert.match(message, /missing\/page\.html: No such file or directory/);
  });
  // --- a real session through the plug-in, and Markdown -----------------------
  // The event file of a session of the pinned client with the plug-in (see
  // make_fixture.mjs): the exact shapes its hooks send. Beside it, a
  // conversation of Markdown, hostile and ordinary, written straight into its
  // file (a million list items is more than the receiver keeps of a text).
  const fixtureCapture = join(work, 'fixture-capture');
  const fixtureEnv = { ...env, TESSARY_CAPTURE_ROOT: fixtureCapture };
  execFileSync(ctlPath, ['enable'], { env: fixtureEnv, stdio: 'ignore' });
  const fixtureFile = join(dirname(fileURLToPath(import.meta.url)), 'plugin_session.jsonl');
  const fixtureLines = readFileSync(fixtureFile, 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l));
  const fixtureKey = fixtureLines[0].arguments.tavix_session_key;
  const digestOf = (key) => createHash('sha256').update(key, 'utf8').digest('hex');
  copyFileSync(fixtureFile, join(fixtureCapture, 'events', `${digestOf(fixtureKey)}.jsonl`));
  const mdKey = 'markdown-cases';
  const mdEvent = (at, fields) => JSON.stringify({ at: 787000000 + at, generation: 'g', tool: 'capture_event',
    arguments: { tavix_session_key: mdKey, cwd: '/home/me/md', ...fields } });
  const million = '- x\n'.repeat(1_000_000);
  writeFileSync(join(fixtureCapture, 'events', `${digestOf(mdKey)}.jsonl`), [
    mdEvent(0, { hook_event_name: 'UserPromptSubmit', prompt: 'Look at <b>this</b> and <script>alert(1)</script>' }),
    mdEvent(1, { hook_event_name: 'MessageDisplay', delta: '[click](javascript:alert(1)) and [data](data:text/html;base64,PHNjcmlwdD4=) ![a cat](http://127.0.0.1:9/cat.png)' }),
    mdEvent(2, { hook_event_name: 'MessageDisplay', delta: '<div onclick="alert(2)">raw block</div>\n\n**bold** and `code`\n\n```\nfenced <b>\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |' }),
    mdEvent(3, { hook_event_name: 'MessageDisplay', delta: `${'>'.repeat(5000)} deep\n\n${Array.from({ length: 200 }, (_, i) => `${'  '.repeat(i)}- level ${i}`).join('\n')}` }),
    mdEvent(4, { hook_event_name: 'MessageDisplay', delta: million }),
    mdEvent(5, { hook_event_name: 'PostToolUse', tool_name: 'Bash', tool_input: { command: 'cat .env' },
      tool_response: 'AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE\nGIT_COMMIT=9fceb02d0ae598e95dc970b74767f19372d61af8\n' }),
  ].join('\n') + '\n');
  const fixturePath = join(work, 'fixture.html');
  execFileSync(ctlPath, ['page', '-o', fixturePath], { env: fixtureEnv, stdio: ['ignore', 'ignore', 'inherit'] });
  const fixtureURL = pathToFileURL(fixturePath).href;
  const onePath = join(work, 'one.html');
  execFileSync(ctlPath, ['page', '-o', onePath, fixtureKey], { env: fixtureEnv, stdio: ['ignore', 'ignore', 'inherit'] });
  const oneURL = pathToFileURL(onePath).href;
  const section = `section#c-${digestOf(fixtureKey)}`;
  const mdSection = `section#c-${digestOf(mdKey)}`;
  // What a person sees of an element: its rendered text, in which the
  // content of a closed <details> is not.
  const seen = (selector) => page.$eval(selector, (e) => e.innerText);
  const countIn = (text, part) => text.split(part).length - 1;

  await check('a session through the plug-in: each tool call once, the failed one marked with its error', async () => {
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(fixtureURL);
    const tools = await page.$$eval(`${section} .event.tool`, (cards) => cards.map((c) => [c.className, c.innerText]));
    assert.equal(tools.length, 2, `two cards of tool calls: ${JSON.stringify(tools)}`);
    const [failed, read] = tools;
    assert.equal(failed[0], 'event tool failed');
    for (const part of ['Read', '/home/me/project/missing.txt', 'failed', 'File does not exist.']) {
      assert.ok(failed[1].includes(part), `the failed call shows ${part}: ${failed[1]}`);
    }
    assert.ok(read[1].includes('/home/me/project/notes.txt') && read[1].includes('The build needs'), read[1]);
    const visible = await seen(section);
    assert.equal(countIn(visible, 'toolu_scripted_'), 0, 'the calls\' ids are folded');
    assert.ok(!visible.includes('Tool calls of one step'), 'no batch card of its own');
  });

  await check('a session through the plug-in: Tavix\'s plumbing is one folded line each', async () => {
    const lines = await page.$$eval(`${section} .event.plumbing`, (items) => items.map((e) => e.innerText.trim()));
    assert.equal(lines.length, 2, JSON.stringify(lines));
    assert.match(lines[0], /^asked for Tavix’s tool|^asked for Tavix's tool/);
    assert.match(lines[1], /^sent Tavix the person's message/);
    const visible = await seen(section);
    assert.ok(!visible.includes('select:mcp__plugin_tavix_capture__capture_first_message'), 'its fields are folded');
    assert.ok(!visible.includes('total_deferred_tools'));
  });

  await check('a session through the plug-in: the assistant\'s words once per turn, as Markdown', async () => {
    const visible = await seen(section);
    assert.equal(countIn(visible, 'Done: Please read missing.txt and tell me what it holds.'), 1, visible);
    assert.equal(countIn(visible, 'Done: Now read notes.txt, and list:'), 1);
    assert.equal(countIn(visible, 'API Error: 400 Scripted failure: this request is refused.'), 1);
    const words = await page.$$eval(`${section} :is(.event.prompt, .event.assistant, .event.first)`, (e) => e.map((x) => x.innerText));
    assert.ok(words.length >= 8 && words.every((w) => !w.includes('**')), `no Markdown marks are shown: ${words}`);
    const strong = await page.$$eval(`${section} .md strong`, (e) => e.map((x) => x.textContent));
    assert.ok(strong.filter((t) => t === 'what').length >= 2, `the prompt's and the answer's bold: ${strong}`);
    const items = await page.$$eval(`${section} .event.prompt .md ul li`, (e) => e.map((x) => x.innerText));
    assert.deepEqual(items, ['the library', 'the compiler']);
    assert.equal(await page.$eval(`${section} .event.prompt .md li code`, (e) => e.textContent), 'library');
    const ends = await page.$$eval(`${section} .event.end`, (e) => e.map((x) => x.innerText));
    assert.equal(ends.length, 2, 'each Stop is a line that ends the turn');
    const failure = await seen(`${section} .event.failure`);
    assert.ok(failure.includes('Turn failed') && failure.includes('unknown'), `StopFailure's error: ${failure}`);
  });

  await check('a session through the plug-in: the ask shows what was asked beside the copy sent back', async () => {
    const ask = await seen(`${section} .event.ask`);
    assert.ok(ask.includes('Tavix asked the model for the person\'s first message here'), ask);
    assert.ok(!ask.includes('Tavix step'), 'what was asked is folded under the badge');
    const [copy] = fixtureLines.filter((l) => l.tool === 'capture_first_message');
    await page.click(`${section} .event.ask summary`);
    const opened = await seen(`${section} .event.ask`);
    assert.ok(opened.includes('Tavix step') && opened.includes(copy.arguments.tavix_request_digest),
      `the step's text, with the digest the model sent back: ${opened}`);
    const sentBack = await seen(`${section} .event.first`);
    assert.ok(sentBack.includes('Please read missing.txt and tell me what it holds.'), sentBack);
  });

  await check('a session through the plug-in: the hook\'s bookkeeping once, in the header', async () => {
    const facts = await seen(`${section} .facts`);
    for (const part of ['project', '/home/me/project', fixtureKey, 'claude-device', 'Turns']) {
      assert.ok(facts.includes(part), `the header says ${part}: ${facts}`);
    }
    // Only the model's own arguments to Tavix's tool (folded in its line)
    // name a session key.
    const fields = await page.$$eval(`${section} .event:not(.plumbing) dt`, (e) => e.map((x) => x.textContent));
    for (const key of ['tavix_session_key', 'tavix_bridge', 'session_id', 'transcript_path', 'agent_id', 'cwd']) {
      assert.ok(!fields.includes(key), `no card carries ${key}, even folded: ${fields}`);
    }
    await page.goto(fixtureURL);
    assert.equal(countIn(await seen(`${section} ol.events`), fixtureKey), 0, 'the session key is in the header only');
  });

  await check('every time has its UTC in view on a phone, without pointing at it', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto(oneURL);
    const times = await page.$$eval('time', (elements) => elements.map((t) => {
      const utc = t.querySelector('.utc');
      const box = utc?.getBoundingClientRect();
      return { datetime: t.getAttribute('datetime'), utc: utc?.innerText ?? '', shown: Boolean(utc?.checkVisibility()) &&
        box.width > 0 && box.right <= window.innerWidth };
    }));
    assert.ok(times.length > 10);
    for (const time of times) {
      assert.match(time.datetime ?? '', /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
      assert.match(time.utc, /\d\d:\d\d:\d\d UTC$/);
    }
    const hidden = await page.$$eval('time', (elements) => elements.filter((t) => {
      const inClosed = t.closest('details:not([open])') && !t.closest('summary');
      return !inClosed && !(t.querySelector('.utc')?.checkVisibility());
    }).length);
    assert.equal(hidden, 0, 'each time in view shows its UTC');
  });

  await check('compact: a short session fits in about two screens at 1,280 pixels, with screenshots', async () => {
    mkdirSync(screenshotDir, { recursive: true });
    for (const [width, height, name] of [[390, 844, 'page-phone.png'], [1280, 800, 'page-wide.png']]) {
      await page.setViewportSize({ width, height });
      await page.goto(oneURL);
      const [scrollWidth, innerWidth, scrollHeight] = await page.evaluate(() =>
        [document.documentElement.scrollWidth, window.innerWidth, document.documentElement.scrollHeight]);
      assert.ok(scrollWidth <= innerWidth, `nothing wider than the window at ${width} px: ${scrollWidth}`);
      if (width === 1280) assert.ok(scrollHeight <= 2 * height, `three turns in ${scrollHeight} px at 1,280 wide`);
      const shot = join(screenshotDir, name);
      await page.screenshot({ path: shot, fullPage: true });
      assert.ok(statSync(shot).size > 10_000, `${name} shows something`);
    }
  });

  await check('Markdown: hostile forms stay text, and a million list items are cut like any text', async () => {
    const before = requests.length;
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(fixtureURL);
    assert.deepEqual(requests.slice(before), [fixtureURL], 'nothing but the page is requested');
    assert.deepEqual(await strangers(page), { tags: [], attributes: [], hrefs: [] });
    const visible = await seen(mdSection);
    for (const part of ['<b>this</b>', '<script>alert(1)</script>', 'click (javascript:alert(1))',
      'data (data:text/html;base64,PHNjcmlwdD4=)', '[image: a cat] (http://127.0.0.1:9/cat.png)',
      '<div onclick="alert(2)">raw block</div>', 'fenced <b>']) {
      assert.ok(visible.includes(part), `shown as text: ${part}`);
    }
    assert.equal(await page.locator(`${mdSection} img, ${mdSection} a`).count(), 0);
    assert.equal(await page.locator(`${mdSection} table td`).count(), 2);
    const deepest = await page.$eval(mdSection, (root) => {
      let most = 0;
      for (const e of root.querySelectorAll('blockquote, ul')) {
        let depth = 0;
        for (let p = e; p && p !== root; p = p.parentElement) if (p.localName === 'blockquote' || p.localName === 'ul') depth++;
        most = Math.max(most, depth);
      }
      return most;
    });
    assert.ok(deepest > 2 && deepest <= 16, `nesting shown at most 16 deep: ${deepest}`);
    assert.ok(visible.includes('level 199') && visible.includes('deep'), 'deeper levels keep their text');
    const marks = await page.$$eval(`${mdSection} mark`, (e) => e.map((m) => [m.textContent, m.checkVisibility()]));
    assert.deepEqual(marks, [['AKIAIOSFODNN7EXAMPLE', true]], 'the key is marked, the commit hash is not');
    const notice = await seen('section.secrets');
    assert.match(notice, /^1 possible secret in 1 conversation/);
    const link = await page.getAttribute('section.secrets a', 'href');
    assert.equal(await page.locator(`${mdSection} ${link} + li.event.tool mark`).count(), 1, `${link} leads to the card`);
    const items = await page.locator(`${mdSection} li`).count();
    assert.ok(items > 1000 && items <= 25_000 + 210, `list items up to the page's limit: ${items}`);
    assert.ok(visible.includes('more characters not shown'));
  });
} finally {
  await context.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
  rmSync(work, { recursive: true, force: true });
}

console.log(failures === 0 ? 'all page checks passed' : `${failures} page checks failed`);
process.exit(failures === 0 ? 0 : 1);
