// What the watcher asks of ov-server, over its HTTP API on the loopback address. Every call
// gives up after a few seconds, so a server that accepts but never answers cannot stall the
// watcher.

const TIMEOUT_MS = 5000;

export class ServerError extends Error {}

export class Server {
  constructor(port) {
    this.port = port;
    this.base = `http://127.0.0.1:${port}/api/0`;
  }

  get address() {
    return `127.0.0.1:${this.port}`;
  }

  async call(method, path, body, accept = [200]) {
    let response;
    try {
      response = await fetch(this.base + path, {
        method,
        headers: body === undefined ? {} : { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(TIMEOUT_MS),
        cache: "no-store",
      });
    } catch (e) {
      throw new ServerError(`cannot reach ov-server at ${this.address} (${e.message})`);
    }
    if (!accept.includes(response.status)) {
      let message = "";
      try {
        message = (await response.json()).message || "";
      } catch {
        // Not our server's JSON error form.
      }
      throw new ServerError(`ov-server at ${this.address} answered ${response.status} ${message}`);
    }
    return response.status === 200 ? response.json() : null;
  }

  info() {
    return this.call("GET", "/info");
  }

  settings() {
    return this.call("GET", "/settings");
  }

  // Creates the bucket; one that exists already (304) is fine.
  createBucket(id, hostname) {
    return this.call(
      "POST",
      `/buckets/${encodeURIComponent(id)}`,
      { client: "ov-watcher-web", type: "web.tab.current", hostname },
      [200, 304],
    );
  }

  // One entry of the queue ({time, duration, data}) as a heartbeat.
  heartbeat(bucket, entry, pulseSeconds) {
    return this.call(
      "POST",
      `/buckets/${encodeURIComponent(bucket)}/heartbeat?pulsetime=${pulseSeconds}`,
      {
        timestamp: new Date(entry.time).toISOString(),
        duration: entry.duration / 1000,
        data: entry.data,
      },
    );
  }
}
