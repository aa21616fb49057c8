// Answers that come after the page has sent nothing for longer than the webview keeps its script
// context, each followed at once by quick calls, as the application's page does after a cast
// starts. Reports every round through the bridge.
const bridge = window.webkit.messageHandlers.lumora;
const call = (cmd, args) => bridge.postMessage({ cmd, args });

const plan = await call("plan", {});
const rounds = [];
for (let i = 0; i < plan.rounds; i++) {
  const ms = plan.base_ms + Math.round((plan.spread_ms * i) / Math.max(1, plan.rounds - 1));
  const started = performance.now();
  const round = { ms };
  try {
    const late = await call("late", { ms, size: 200 });
    round.waited_ms = Math.round(performance.now() - started);
    round.late = { on_main_thread: late.on_main_thread, items: late.items.length };
    const quick = [];
    for (let j = 0; j < 10; j++) {
      const keys = Object.fromEntries(Array.from({ length: 100 }, (_, k) => [`key${k}`, { k, text: "два" }]));
      quick.push(await call("echo", { value: { round: i, j, list: [1, "два", null], keys } }));
    }
    round.quick = quick.every((v, j) => v.round === i && v.j === j && v.list[1] === "два" && v.keys.key99.k === 99);
  } catch (e) {
    round.error = String(e && e.message !== undefined ? e.message : e);
  }
  rounds.push(round);
  await call("progress", { round: i, ok: round.quick === true });
}
await call("report", { results: { rounds } });
