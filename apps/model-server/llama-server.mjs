// The local model server of the desktop program. It takes the command line the program gives
// llama.cpp's own `llama-server` and serves the part of that server's HTTP interface the program uses,
// with llama.cpp (through node-llama-cpp, loaded in this process) doing the inference:
//
//   GET  /health                 200 {"status":"ok"} once the model is loaded, 503 while it loads
//   GET  /v1/models              the loaded model
//   POST /v1/chat/completions    one chat completion, not streamed; "response_format" of type
//                                "json_schema" (or "json_object" with a "schema") constrains the answer to
//                                the schema through a grammar; "max_tokens", "temperature", "top_p",
//                                "top_k", "min_p", "seed" and "ignore_eos" are honoured; the answer carries
//                                "usage" and "timings" (prompt_n, prompt_ms, predicted_n, predicted_ms)
//
// Every request but /health needs "Authorization: Bearer <key>" with a key of --api-key-file. Requests are
// served one at a time in arrival order; at most kQueueCap wait, later ones get 503. A generation stops
// after kGenerationLimitMs, a request waits at most kQueueWaitLimitMs, and a request body must arrive
// within kBodyLimitMs and be at most kBodyLimitBytes. The text returned is always valid UTF-8 (bytes that
// do not decode become U+FFFD), and an answer under a schema that does not parse as JSON is reported
// with finish_reason "length".
//
// Options (the llama-server spellings): -m/--model FILE, --host HOST, --port N, --api-key-file FILE,
// -c/--ctx-size N, -t/--threads N, --sleep-idle-seconds N (unload the model after that long without a
// request; it is loaded again by the next one), -rea/--reasoning on|off|auto (the program asks for off;
// this server never generates a separate reasoning text), --no-ui/--no-webui and --no-agent (this server
// has neither). Any other option is refused, as llama-server refuses options it does not know.

import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

const kQueueCap = 4;
const kGenerationLimitMs = 300_000;
const kQueueWaitLimitMs = 300_000;
const kBodyLimitMs = 30_000;
const kBodyLimitBytes = 8 * 1024 * 1024;

function fail(message) {
  process.stderr.write(`error: ${message}\n`);
  process.exit(1);
}

function parseArguments(argv) {
  const options = {
    model: null,
    host: "127.0.0.1",
    port: 8080,
    apiKeyFile: null,
    ctxSize: 0,
    threads: 0,
    sleepIdleSeconds: -1,
    reasoning: "auto",
  };
  const integer = (flag, text, min, max) => {
    if (!/^-?[0-9]+$/.test(text ?? "")) fail(`invalid value for ${flag}: ${text}`);
    const n = Number(text);
    if (n < min || n > max) fail(`value out of range for ${flag}: ${text}`);
    return n;
  };
  for (let i = 0; i < argv.length; ++i) {
    const flag = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) fail(`expected a value after ${flag}`);
      return argv[++i];
    };
    switch (flag) {
      case "-m":
      case "--model":
        options.model = next();
        break;
      case "--host":
        options.host = next();
        break;
      case "--port":
        options.port = integer(flag, next(), 0, 65535);
        break;
      case "--api-key-file":
        options.apiKeyFile = next();
        break;
      case "-c":
      case "--ctx-size":
        options.ctxSize = integer(flag, next(), 0, 1 << 24);
        break;
      case "-t":
      case "--threads":
        options.threads = integer(flag, next(), -1, 1024);
        break;
      case "--sleep-idle-seconds":
        options.sleepIdleSeconds = integer(flag, next(), -1, 1 << 30);
        break;
      case "-rea":
      case "--reasoning": {
        const value = next();
        if (!["on", "off", "auto"].includes(value)) fail(`invalid value for ${flag}: ${value}`);
        options.reasoning = value;
        break;
      }
      case "--no-ui":
      case "--no-webui":
      case "--no-agent":
      case "-no-ag":
        break;
      default:
        fail(`invalid argument: ${flag}`);
    }
  }
  if (!options.model) fail("no model given (--model)");
  return options;
}

function readKeys(file) {
  let text;
  try {
    text = fs.readFileSync(file, "utf8");
  } catch {
    fail(`cannot read the API key file ${file}`);
  }
  const keys = text
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line !== "" && !line.startsWith("#"));
  if (keys.length === 0) fail(`no API key in ${file}`);
  return keys;
}

/// Threads for generation: half the processors this process may run on, at most 8. Every processor
/// (llama.cpp's default) is far slower on a machine that is busy with other work.
function chooseThreads(asked) {
  if (asked > 0) return asked;
  const available = typeof os.availableParallelism === "function" ? os.availableParallelism() : os.cpus().length;
  return Math.max(1, Math.min(8, Math.floor(available / 2)));
}

class HttpError extends Error {
  constructor(status, type, message) {
    super(message);
    this.status = status;
    this.type = type;
  }
}

function sendJson(response, status, body) {
  if (response.headersSent || response.destroyed) return;
  const text = JSON.stringify(body);
  response.writeHead(status, {
    "Content-Type": "application/json; charset=utf-8",
    "Content-Length": Buffer.byteLength(text),
  });
  response.end(text);
}

function sendError(response, error) {
  sendJson(response, error.status, { error: { code: error.status, message: error.message, type: error.type } });
}

function readBody(request) {
  return new Promise((resolve, reject) => {
    const tooLarge = () => new HttpError(413, "invalid_request_error", "the request body is too large");
    // A body announced as too large is refused unread: it is discarded as it arrives (within the
    // request time limit), so that the client gets to read the refusal instead of a reset connection.
    if (Number(request.headers["content-length"] ?? 0) > kBodyLimitBytes) {
      request.resume();
      reject(tooLarge());
      return;
    }
    const chunks = [];
    let size = 0;
    const timer = setTimeout(() => {
      reject(new HttpError(408, "invalid_request_error", "the request body did not arrive in time"));
      request.destroy();
    }, kBodyLimitMs);
    request.on("data", (chunk) => {
      size += chunk.length;
      if (size > kBodyLimitBytes) {
        // Sent without a length: nothing tells how much more would come.
        clearTimeout(timer);
        reject(tooLarge());
        request.destroy();
        return;
      }
      chunks.push(chunk);
    });
    request.on("end", () => {
      clearTimeout(timer);
      resolve(Buffer.concat(chunks));
    });
    request.on("error", (error) => {
      clearTimeout(timer);
      reject(error);
    });
  });
}

function invalid(message) {
  return new HttpError(400, "invalid_request_error", message);
}

function messageText(content) {
  if (typeof content === "string") return content;
  if (Array.isArray(content)) {
    return content
      .map((part) => {
        if (part && part.type === "text" && typeof part.text === "string") return part.text;
        throw invalid("only text message parts are supported");
      })
      .join("");
  }
  if (content === null || content === undefined) return "";
  throw invalid("a message's content must be text");
}

function optionalNumber(body, name, min, max) {
  const value = body[name];
  if (value === undefined || value === null) return undefined;
  if (typeof value !== "number" || !Number.isFinite(value) || value < min || value > max) {
    throw invalid(`"${name}" must be a number from ${min} to ${max}`);
  }
  return value;
}

/// The request's answer format: null, or {schema} / {anyJson: true}.
function answerFormat(body) {
  if (body.json_schema !== undefined && body.json_schema !== null) return { schema: body.json_schema };
  const format = body.response_format;
  if (format === undefined || format === null) return null;
  if (typeof format !== "object") throw invalid('"response_format" must be an object');
  if (format.type === "text") return null;
  if (format.type === "json_schema") {
    const schema = format.schema ?? format.json_schema?.schema;
    if (schema === undefined || typeof schema !== "object") throw invalid('"response_format" has no schema');
    return { schema };
  }
  if (format.type === "json_object") {
    return format.schema && typeof format.schema === "object" ? { schema: format.schema } : { anyJson: true };
  }
  throw invalid('"response_format" type must be "text", "json_object" or "json_schema"');
}

/// Reads and checks a chat request body.
function readChatRequest(bytes) {
  let body;
  try {
    body = JSON.parse(bytes.toString("utf8"));
  } catch {
    throw invalid("the request body is not JSON");
  }
  if (!body || typeof body !== "object" || Array.isArray(body)) throw invalid("the request body is not an object");
  if (body.stream === true) throw invalid("streamed answers are not supported by this server");
  if (!Array.isArray(body.messages) || body.messages.length === 0) throw invalid('"messages" must be a list');
  const messages = body.messages.map((m) => {
    if (!m || typeof m !== "object" || !["system", "developer", "user", "assistant"].includes(m.role)) {
      throw invalid("each message needs the role system, user or assistant");
    }
    return { role: m.role === "developer" ? "system" : m.role, text: messageText(m.content) };
  });
  const maxTokens = body.max_tokens ?? body.max_completion_tokens ?? body.n_predict ?? -1;
  if (!Number.isInteger(maxTokens) || maxTokens < -1 || maxTokens === 0) {
    throw invalid('"max_tokens" must be a positive whole number');
  }
  if (body.ignore_eos !== undefined && typeof body.ignore_eos !== "boolean") throw invalid('"ignore_eos" must be true or false');
  return {
    messages,
    maxTokens,
    temperature: optionalNumber(body, "temperature", 0, 2) ?? 0.8,
    topP: optionalNumber(body, "top_p", 0, 1),
    topK: optionalNumber(body, "top_k", 0, 1e6),
    minP: optionalNumber(body, "min_p", 0, 1),
    seed: optionalNumber(body, "seed", 0, 2 ** 32 - 1),
    ignoreEos: body.ignore_eos === true,
    format: answerFormat(body),
  };
}

/// The model and its context, loaded at start and again after an idle unload.
class Engine {
  constructor(options, llamaModule) {
    this.options = options;
    this.lib = llamaModule;
    this.llama = null;
    this.model = null;
    this.context = null;
    this.sequence = null;
    this.chatWrapper = null;
    this.loading = null;
  }

  get ready() {
    return this.sequence !== null;
  }

  async load() {
    if (this.ready) return;
    if (!this.loading) {
      this.loading = (async () => {
        const { getLlama, LlamaLogLevel, resolveChatWrapper } = this.lib;
        const threads = chooseThreads(this.options.threads);
        this.llama ??= await getLlama({
          gpu: false,
          build: "never",
          maxThreads: threads,
          logLevel: LlamaLogLevel.error,
          progressLogs: false,
        });
        this.model = await this.llama.loadModel({ modelPath: this.options.model, gpuLayers: 0 });
        const contextSize = this.options.ctxSize > 0 ? this.options.ctxSize : this.model.trainContextSize;
        this.context = await this.model.createContext({ contextSize, threads, sequences: 1 });
        this.sequence = this.context.getSequence();
        this.chatWrapper = resolveChatWrapper(this.model);
      })().finally(() => {
        this.loading = null;
      });
    }
    await this.loading;
  }

  async unload() {
    const { context, model } = this;
    this.sequence = null;
    this.context = null;
    this.model = null;
    this.chatWrapper = null;
    await context?.dispose();
    await model?.dispose();
  }

  async grammarFor(format) {
    if (!format) return null;
    const { LlamaGrammar } = this.lib;
    if (format.anyJson) return LlamaGrammar.getFor(this.llama, "json");
    try {
      return await this.llama.createGrammarForJsonSchema(format.schema);
    } catch (error) {
      throw invalid(`the JSON schema is not supported: ${error.message}`);
    }
  }

  promptTokens(messages) {
    const history = [];
    for (const m of messages) {
      if (m.role === "system") history.push({ type: "system", text: m.text });
      else if (m.role === "user") history.push({ type: "user", text: m.text });
      else history.push({ type: "model", response: [m.text] });
    }
    history.push({ type: "model", response: [] });
    const { contextText } = this.chatWrapper.generateContextState({ chatHistory: history });
    return contextText.tokenize(this.model.tokenizer);
  }

  /// One completion. `signal` ends it early (the client went away).
  async complete(request, signal) {
    const { LlamaGrammarEvaluationState } = this.lib;
    const grammar = await this.grammarFor(request.format);
    const prompt = this.promptTokens(request.messages);
    const room = this.context.contextSize - prompt.length;
    if (room < 1 || (request.maxTokens > 0 && request.maxTokens > room)) {
      throw new HttpError(
        400,
        "exceed_context_size_error",
        `the request exceeds the available context size (${prompt.length} prompt tokens, ` +
          `${request.maxTokens} to generate, ${this.context.contextSize} in the context)`,
      );
    }
    const limit = request.maxTokens > 0 ? request.maxTokens : room;
    await this.sequence.clearHistory();

    const evaluateOptions = {
      temperature: request.temperature,
      topP: request.topP,
      topK: request.topK,
      minP: request.minP,
      seed: request.seed,
      // End tokens come to this loop, which decides: the end of the answer, or (ignore_eos) one more
      // token of a timed run.
      yieldEogToken: true,
    };
    if (grammar) {
      evaluateOptions.grammarEvaluationState = new LlamaGrammarEvaluationState({ model: this.model, grammar });
    }
    const ignoreEos = request.ignoreEos && !grammar;

    const started = performance.now();
    let firstAt = null;
    let finish = null;
    let predicted = 0;
    const generated = [];
    for await (const token of this.sequence.evaluate(prompt, evaluateOptions)) {
      firstAt ??= performance.now();
      const end = this.model.isEogToken(token);
      if (end && !ignoreEos) {
        finish = "stop";
        break;
      }
      // Under ignore_eos an end token is decoded like any other but is no text.
      predicted += 1;
      if (!end) generated.push(token);
      if (predicted >= limit || signal.aborted || performance.now() - started > kGenerationLimitMs) {
        finish = "length";
        break;
      }
    }
    // The evaluation also ends by itself once a grammar allows nothing more.
    finish ??= "stop";
    const ended = performance.now();
    firstAt ??= ended;

    // The detokenizer replaces bytes that are not UTF-8, so the text is always valid.
    let text = this.model.detokenize(generated);
    if (grammar && finish === "stop") {
      try {
        JSON.parse(text);
      } catch {
        finish = "length";
      }
    }
    if (grammar && finish === "stop") text = text.trimEnd();
    const n = predicted;
    // The first token came with the prompt's evaluation: the generation time is measured from it and
    // scaled to the tokens it made.
    const predictedMs = n > 1 ? ((ended - firstAt) * n) / (n - 1) : ended - firstAt;
    const promptMs = firstAt - started;
    return {
      text,
      finish,
      usage: { prompt_tokens: prompt.length, completion_tokens: n, total_tokens: prompt.length + n },
      timings: {
        prompt_n: prompt.length,
        prompt_ms: promptMs,
        prompt_per_token_ms: prompt.length > 0 ? promptMs / prompt.length : 0,
        prompt_per_second: promptMs > 0 ? (prompt.length * 1000) / promptMs : 0,
        predicted_n: n,
        predicted_ms: predictedMs,
        predicted_per_token_ms: n > 0 ? predictedMs / n : 0,
        predicted_per_second: predictedMs > 0 ? (n * 1000) / predictedMs : 0,
      },
    };
  }
}

/// One request at a time, in arrival order, with a cap on those waiting.
class Queue {
  constructor() {
    this.tail = Promise.resolve();
    this.waiting = 0;
  }

  run(job) {
    if (this.waiting >= kQueueCap) {
      return Promise.reject(new HttpError(503, "unavailable_error", "the server is busy: too many requests waiting"));
    }
    this.waiting += 1;
    let timer;
    let timedOut = false;
    const turn = this.tail;
    const result = new Promise((resolve, reject) => {
      timer = setTimeout(() => {
        timedOut = true;
        reject(new HttpError(503, "unavailable_error", "the request waited too long for its turn"));
      }, kQueueWaitLimitMs);
      turn.then(async () => {
        clearTimeout(timer);
        this.waiting -= 1;
        if (timedOut) return;
        try {
          resolve(await job());
        } catch (error) {
          reject(error);
        }
      });
    });
    this.tail = result.catch(() => {});
    return result;
  }
}

async function main() {
  const major = Number(process.versions.node.split(".")[0]);
  if (major < 20) fail(`Node.js 20 or newer is needed (this is ${process.versions.node})`);
  const options = parseArguments(process.argv.slice(2));
  const keys = options.apiKeyFile ? readKeys(options.apiKeyFile) : [];
  if (!fs.existsSync(options.model)) fail(`the model file ${options.model} does not exist`);

  const llamaModule = await import("node-llama-cpp");
  const engine = new Engine(options, llamaModule);
  const queue = new Queue();
  const modelName = path.basename(options.model);
  let idleTimer = null;
  let created = Math.floor(Date.now() / 1000);

  const armIdleTimer = () => {
    if (idleTimer) clearTimeout(idleTimer);
    idleTimer = null;
    if (options.sleepIdleSeconds > 0) {
      idleTimer = setTimeout(() => {
        queue.run(() => engine.unload()).catch(() => {});
      }, options.sleepIdleSeconds * 1000);
      idleTimer.unref();
    }
  };

  const authorised = (request) => {
    if (keys.length === 0) return true;
    const header = request.headers.authorization ?? "";
    return header.startsWith("Bearer ") && keys.includes(header.slice(7));
  };

  const server = http.createServer(async (request, response) => {
    const url = (request.url ?? "/").split("?")[0];
    try {
      if (request.method === "GET" && url === "/health") {
        if (engine.ready || !engine.loading) sendJson(response, 200, { status: "ok" });
        else sendError(response, new HttpError(503, "unavailable_error", "Loading model"));
        return;
      }
      if (!authorised(request)) throw new HttpError(401, "authentication_error", "Invalid API Key");
      if (request.method === "GET" && (url === "/v1/models" || url === "/models")) {
        sendJson(response, 200, { object: "list", data: [{ id: modelName, object: "model", owned_by: "llamacpp", created }] });
        return;
      }
      if (request.method !== "POST" || (url !== "/v1/chat/completions" && url !== "/chat/completions")) {
        throw new HttpError(404, "not_found_error", "File Not Found");
      }
      const chat = readChatRequest(await readBody(request));
      const aborted = new AbortController();
      response.on("close", () => aborted.abort());
      const answer = await queue.run(async () => {
        if (aborted.signal.aborted) return null;
        await engine.load();
        try {
          return await engine.complete(chat, aborted.signal);
        } finally {
          armIdleTimer();
        }
      });
      if (!answer) return;
      created = Math.floor(Date.now() / 1000);
      sendJson(response, 200, {
        id: `chatcmpl-${created}-${Math.random().toString(36).slice(2, 10)}`,
        object: "chat.completion",
        created,
        model: modelName,
        choices: [{ index: 0, finish_reason: answer.finish, message: { role: "assistant", content: answer.text } }],
        usage: answer.usage,
        timings: answer.timings,
      });
    } catch (error) {
      if (error instanceof HttpError) sendError(response, error);
      else sendError(response, new HttpError(500, "server_error", String(error?.message ?? error)));
    }
  });
  server.headersTimeout = 10_000;
  server.requestTimeout = kBodyLimitMs + 5_000;
  server.keepAliveTimeout = 5_000;

  // The port is taken before the model loads, so that /health can say it is loading.
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(options.port, options.host, resolve);
  }).catch((error) => fail(`could not listen on ${options.host}:${options.port}: ${error.message}`));

  try {
    await engine.load();
  } catch (error) {
    fail(`could not load the model ${options.model}: ${error.message}`);
  }
  armIdleTimer();
  for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => process.exit(0));
}

main().catch((error) => fail(String(error?.stack ?? error)));
