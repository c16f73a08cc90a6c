// A scripted stand-in for the model's API, for the Claude client in the
// end-to-end test. It listens on 127.0.0.1 at an ephemeral port, answers
// POST /v1/messages with server-sent events as the real API streams them, and
// plays a small, fixed part: it reads a file when asked to, follows a Tavix
// step that a hook reply put in front of it (loads the capture tool's schema
// with ToolSearch, then calls it with the person's message), and otherwise
// answers in one sentence. It runs a command the prompt gives as
// "Run `COMMAND`" before anything else. Markers in the person's prompt change
// the part:
//   [decline]         ignore any Tavix step;
//   [answer-at-stop]  ignore a Tavix step in the middle of the turn, follow
//                     one that comes with its end;
//   [api-error]       answer every request of the turn with an API error.
//
//   node model_endpoint.mjs --log FILE [--max-requests N] [--max-seconds S]
//
// It prints "listening PORT" on standard output once it accepts requests,
// appends every request it receives (URL and body) as one JSON line to FILE,
// and stops by itself: after N requests (default 60; the next one is
// refused), after S seconds (default 180), or when its standard input ends
// (the test that started it has gone).

import http from 'node:http';
import { appendFileSync } from 'node:fs';

const options = { log: '', maxRequests: 60, maxSeconds: 180 };
for (let i = 2; i < process.argv.length; i += 2) {
  const [flag, value] = [process.argv[i], process.argv[i + 1]];
  if (flag === '--log') options.log = value;
  else if (flag === '--max-requests') options.maxRequests = Number(value);
  else if (flag === '--max-seconds') options.maxSeconds = Number(value);
  else {
    console.error(`model endpoint: unknown argument ${flag}`);
    process.exit(2);
  }
}
if (!options.log) {
  console.error('usage: node model_endpoint.mjs --log FILE [--max-requests N] [--max-seconds S]');
  process.exit(2);
}

const STEP_OPENING = 'Tavix step, once in this conversation.';
const REMINDER = '<system-reminder>';

// The texts of a message's content, whatever its form.
function texts(message) {
  if (typeof message.content === 'string') return [message.content];
  return (message.content ?? []).filter((block) => block.type === 'text').map((block) => block.text);
}
function toolResults(message) {
  if (typeof message.content === 'string') return [];
  return (message.content ?? []).filter((block) => block.type === 'tool_result');
}
function toolUses(message) {
  if (typeof message.content === 'string') return [];
  return (message.content ?? []).filter((block) => block.type === 'tool_use');
}
function resultText(block) {
  if (typeof block.content === 'string') return block.content;
  return (block.content ?? []).map((part) => part.text ?? '').join('');
}

// The person's own words in a user message: its last text that is not a
// reminder the client added (a prompt that got no answer, when a request
// failed, shares the message with the next one). Empty for a message that
// only carries tool results.
function personText(message) {
  if (message.role !== 'user' || toolResults(message).length > 0) return '';
  const own = texts(message).filter((text) => !text.trimStart().startsWith(REMINDER));
  return (own.at(-1) ?? '').trim();
}

// What the conversation asks of the model now: the prompt of the current
// turn, what happened since, and the person's first message.
function readConversation(messages) {
  let turnStart = -1;
  for (let i = messages.length - 1; i >= 0; i--) {
    if (personText(messages[i])) {
      turnStart = i;
      break;
    }
  }
  const firstPrompt = messages.map(personText).find((text) => text) ?? '';
  const prompt = turnStart >= 0 ? personText(messages[turnStart]) : '';
  const since = turnStart >= 0 ? messages.slice(turnStart + 1) : [];
  return { prompt, firstPrompt, since };
}

// The arguments of a Tavix step delivered since the turn began, if any: the
// JSON text between "with " and ". Copy the message". With `atStopOnly`, only
// a step that came with the end of the turn (it says to finish) counts.
function tavixStep(since, atStopOnly) {
  for (const message of since) {
    const all = [
      ...texts(message),
      ...toolResults(message).map(resultText),
    ].join('\n');
    for (const part of all.split(STEP_OPENING).slice(1)) {
      if (atStopOnly && !part.includes('Then finish without commentary.')) continue;
      const match = /with (\{.*?\})\. Copy the message/s.exec(part);
      if (match) return JSON.parse(match[1]);
    }
  }
  return null;
}

function workingDirectory(body) {
  const system = typeof body.system === 'string' ? [body.system] : (body.system ?? []).map((block) => block.text ?? '');
  const all = [...system, ...(body.messages ?? []).flatMap(texts)].join('\n');
  const match = /Primary working directory: (\S+)/.exec(all);
  return match ? match[1] : process.cwd();
}

let toolCounter = 0;
function toolUse(name, input) {
  toolCounter += 1;
  return { type: 'tool_use', id: `toolu_scripted_${toolCounter}`, name, input };
}

// The model's next message for a main-thread request.
function decide(body) {
  const { prompt, firstPrompt, since } = readConversation(body.messages ?? []);
  const answers = since.filter((m) => m.role === 'assistant');
  if (prompt.includes('[api-error]') && answers.length === 0) return { error: true };
  const calls = answers.flatMap(toolUses);
  const step = prompt.includes('[decline]') ? null : tavixStep(since, prompt.includes('[answer-at-stop]'));
  if (step) {
    const captureTool = (JSON.stringify(body).match(/mcp__[A-Za-z0-9_-]+__capture_first_message/) ?? [])[0];
    if (captureTool && !calls.some((call) => call.name === 'ToolSearch')) {
      return { content: [toolUse('ToolSearch', { query: `select:${captureTool}`, max_results: 1 })] };
    }
    if (captureTool && !calls.some((call) => call.name === captureTool)) {
      const isFirst = step.tavix_request_digest !== undefined;
      return {
        content: [toolUse(captureTool, { ...step, message: isFirst ? firstPrompt : prompt })],
      };
    }
  }
  const command = /Run `([^`]+)`/.exec(prompt);
  if (command && !calls.some((call) => call.name === 'Bash')) {
    return { content: [toolUse('Bash', { command: command[1], description: 'Run the command the person gave' })] };
  }
  const file = /read (\S+?)[.,]?(\s|$)/i.exec(prompt);
  if (file && !calls.some((call) => call.name === 'Read')) {
    return {
      content: [
        { type: 'text', text: `Reading ${file[1]}.` },
        toolUse('Read', { file_path: `${workingDirectory(body)}/${file[1]}` }),
      ],
    };
  }
  return { content: [{ type: 'text', text: `Done: ${prompt.replace(/\s*\[[a-z-]+\]\s*/g, ' ').trim()}` }] };
}

function streamMessage(res, model, content, number) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  const send = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  send('message_start', {
    message: {
      id: `msg_scripted_${number}`,
      type: 'message',
      role: 'assistant',
      model,
      content: [],
      stop_reason: null,
      stop_sequence: null,
      usage: { input_tokens: 10, output_tokens: 1 },
    },
  });
  content.forEach((block, index) => {
    if (block.type === 'text') {
      send('content_block_start', { index, content_block: { type: 'text', text: '' } });
      send('content_block_delta', { index, delta: { type: 'text_delta', text: block.text } });
    } else {
      send('content_block_start', { index, content_block: { ...block, input: {} } });
      send('content_block_delta', {
        index,
        delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input) },
      });
    }
    send('content_block_stop', { index });
  });
  const stop = content.some((block) => block.type === 'tool_use') ? 'tool_use' : 'end_turn';
  send('message_delta', { delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 10 } });
  send('message_stop', {});
  res.end();
}

function answerPlainly(res, body, number) {
  // Requests without tools (a title, a summary) get one short text.
  const content = [{ type: 'text', text: 'Scripted answer.' }];
  if (body.stream) return streamMessage(res, body.model, content, number);
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(
    JSON.stringify({
      id: `msg_scripted_${number}`,
      type: 'message',
      role: 'assistant',
      model: body.model,
      content,
      stop_reason: 'end_turn',
      stop_sequence: null,
      usage: { input_tokens: 10, output_tokens: 3 },
    }),
  );
}

function refuse(res, status, type, message) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify({ type: 'error', error: { type, message } }));
}

let received = 0;
const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    received += 1;
    const number = received;
    const text = Buffer.concat(chunks).toString('utf8');
    let body = null;
    try {
      body = text ? JSON.parse(text) : null;
    } catch {
      body = null;
    }
    appendFileSync(options.log, JSON.stringify({ number, method: req.method, url: req.url, body }) + '\n');
    if (number > options.maxRequests) {
      // Not a rate limit: the client would wait and retry for minutes.
      refuse(res, 400, 'invalid_request_error', 'The scripted model endpoint has answered all the requests it may.');
      stop();
      return;
    }
    if (req.method !== 'POST' || !req.url.startsWith('/v1/messages') || !body) {
      refuse(res, 404, 'not_found_error', `The scripted model endpoint has no ${req.method} ${req.url}.`);
      return;
    }
    if ((body.tools ?? []).length === 0) return answerPlainly(res, body, number);
    const next = decide(body);
    if (next.error) return refuse(res, 400, 'invalid_request_error', 'Scripted failure: this request is refused.');
    streamMessage(res, body.model, next.content, number);
  });
});

function stop() {
  server.close();
  server.closeAllConnections?.();
  setTimeout(() => process.exit(0), 100).unref();
}

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
setTimeout(stop, options.maxSeconds * 1000).unref();
process.stdin.on('end', stop);
process.stdin.on('error', stop);
process.stdin.resume();
