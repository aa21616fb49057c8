// Exercises the bridge from inside the real webview and reports what it saw through the bridge.
const bridge = window.webkit.messageHandlers.lumora;
const call = (cmd, args) => bridge.postMessage(args === undefined ? { cmd } : { cmd, args });
const outcome = async (promise) => {
  try {
    return { ok: await promise };
  } catch (e) {
    return { err: typeof e === "string" ? e : String(e && e.message !== undefined ? e.message : e) };
  }
};

const violations = [];
document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));

const results = { inline: window.inlineRan === true };
const injected = document.createElement("script");
injected.textContent = "window.injectedRan = true;";
document.head.appendChild(injected);
results.injected = window.injectedRan === true;
try {
  results.eval = eval("1 + 1") === 2;
} catch {
  results.eval = false;
}

results.echo = await outcome(call("echo", { value: { list: [1, "два", null], big: 1e300 } }));
results.late = await outcome(call("late", { ms: 50 }));
results.missing = await outcome(call("no_such_command", {}));
results.noArgs = await outcome(call("echo"));
results.shellOp = await outcome(call("plugin:window|set_title", { title: "x" }));
results.malformed = await outcome(bridge.postMessage("not a call"));

const count = 200;
const events = [];
const all = new Promise((resolve) => {
  const listener = (e) => {
    events.push(e.detail.n);
    if (events.length === count) {
      window.removeEventListener("session-event", listener);
      resolve();
    }
  };
  window.addEventListener("session-event", listener);
});
results.burst = await outcome(call("burst", { count }));
await Promise.race([all, new Promise((resolve) => setTimeout(resolve, 5000))]);
results.events = events;

results.stored = localStorage.getItem("lumora.prefs.v1");
const runs = results.stored === null ? 0 : JSON.parse(results.stored).runs;
localStorage.setItem("lumora.prefs.v1", JSON.stringify({ runs: runs + 1 }));

// Left running on purpose: closing the window must not wait for it.
call("late", { ms: 600000 });

results.popup = window.open("https://example.com/") === null;
// Permission requests are denied by the window, never left waiting.
const withinSeconds = (promise) =>
  Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve("no answer"), 5000))]);
results.notifications = await withinSeconds(Notification.requestPermission());
results.geolocation = await withinSeconds(
  new Promise((resolve) =>
    navigator.geolocation.getCurrentPosition(
      () => resolve("granted"),
      (e) => resolve(e.code === e.PERMISSION_DENIED ? "denied" : `error ${e.code}`),
    ),
  ),
);
await new Promise((resolve) => setTimeout(resolve, 100));
results.violations = violations;
await call("report", { results });

location.href = "http://127.0.0.1:9/away";
setTimeout(() => call("report", { results: { after_navigation: location.href } }), 500);
