// The panel: eight pin cards, kept up to date from /api/events, with a
// timeline of each pin's level over the last WINDOW_MS; an input's card
// shows what the daemon measures on it.
"use strict";

const PINS = ["01", "02", "03", "04", "11", "12", "13", "14"];
const WINDOW_MS = 120000;
const READ_ONLY = document.body.dataset.readOnly === "yes";
// The fields of a pin's measure; the daemon gives each only where it has
// it (no pulses from a daemon that counts none).
const MEASURES = ["pulses", "frequency_hz", "high_ms", "low_ms", "latched"];
// A frequency falls to 0 without an edge to say so: while an input shows
// one, the measures are read again this often.
const MEASURE_REFRESH_MS = 2000;

// Per pin: the card's parts, the last state, and the level history as
// [time (performance.now()), level] pairs, oldest first.
const pins = new Map();
let events = null;
let live = false;

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function buildCard(label) {
  const card = element("article", "pin");
  card.id = "pin-" + label;
  card.dataset.pin = label;
  const head = element("div", "pin-head");
  const number = element("span", "pin-number", label);
  const name = element("span", "pin-name", "");
  const direction = element("span", "pin-direction", "?");
  head.append(number, name, direction);
  const lamp = element("div", "lamp");
  lamp.setAttribute("role", "img");
  const edges = element("div", "pin-edges", "edges: –");
  const measure = element("div", "pin-measure");
  measure.hidden = true;
  const frequency = element("span", "pin-frequency", "");
  const pulses = element("span", "pin-pulses", "");
  const latch = element("span", "latch");
  latch.hidden = true;
  latch.append(element("span", "latch-mark", "latched"));
  measure.append(frequency, pulses, latch);
  const timeline = element("canvas", "timeline");
  timeline.setAttribute("role", "img");
  timeline.dataset.changes = "0";
  const controls = element("div", "controls");
  controls.hidden = true;
  card.append(lamp, head, edges, measure, timeline, controls);
  const pin = { label, card, name, direction, lamp, edges, measure, frequency, pulses, latch, timeline,
    controls, state: null, history: [] };
  if (!READ_ONLY) {
    const toggle = element("button", "switch", "off");
    toggle.type = "button";
    toggle.setAttribute("role", "switch");
    toggle.setAttribute("aria-checked", "false");
    toggle.addEventListener("click", () => {
      if (pin.state) write(pin, { level: pin.state.level ? 0 : 1 });
    });
    const pulse = element("button", "pulse", "pulse");
    pulse.type = "button";
    pulse.addEventListener("click", () => {
      if (pin.state) {
        const ms = Number(document.getElementById("pulse-ms").value);
        write(pin, { pulse_ms: ms, level: pin.state.level ? 0 : 1 });
      }
    });
    controls.append(toggle, pulse);
    pin.toggle = toggle;
    pin.pulse = pulse;
    const unlatch = element("button", "unlatch", "clear");
    unlatch.type = "button";
    unlatch.addEventListener("click", () => write(pin, { latched: false }));
    latch.append(unlatch);
    pin.unlatch = unlatch;
  }
  pins.set(label, pin);
  return card;
}

function title(pin) {
  const name = pin.state && pin.state.name ? " (" + pin.state.name + ")" : "";
  return (pin.state && pin.state.direction === "in" ? "input " : "output ") + pin.label + name;
}

function record(pin, level) {
  const history = pin.history;
  if (history.length === 0 || history[history.length - 1][1] !== level) {
    history.push([performance.now(), level]);
    if (history.length > 1) {
      pin.timeline.dataset.changes = String(Number(pin.timeline.dataset.changes) + 1);
    }
  }
}

function render(pin) {
  const s = pin.state;
  pin.card.dataset.level = String(s.level);
  pin.card.dataset.direction = s.direction;
  pin.name.textContent = s.name || "";
  pin.direction.textContent = s.direction;
  pin.lamp.setAttribute("aria-label", "pin " + pin.label + " level " + (s.level ? "high" : "low"));
  pin.edges.textContent = "edges: " + s.edges;
  pin.timeline.setAttribute("aria-label", "timeline of " + title(pin) + ", " +
    pin.timeline.dataset.changes + " changes shown");
  const output = s.direction === "out";
  pin.controls.hidden = READ_ONLY || !output;
  pin.measure.hidden = output;
  pin.frequency.textContent = typeof s.frequency_hz === "number" ? s.frequency_hz.toFixed(2) + " Hz" : "";
  pin.frequency.title = s.high_ms || s.low_ms ? "last cycle: " + s.high_ms + " ms high, " + s.low_ms + " ms low" : "";
  pin.pulses.hidden = typeof s.pulses !== "number";
  pin.pulses.textContent = "pulses: " + s.pulses;
  pin.latch.hidden = s.latched !== true;
  pin.card.dataset.latched = s.latched === true ? "yes" : "no";
  if (pin.unlatch) pin.unlatch.setAttribute("aria-label", "Clear the latch of " + title(pin));
  if (pin.toggle) {
    pin.toggle.textContent = s.level ? "on" : "off";
    pin.toggle.setAttribute("aria-checked", s.level ? "true" : "false");
    pin.toggle.setAttribute("aria-label", "Switch " + title(pin));
    const ms = document.getElementById("pulse-ms").value;
    pin.pulse.setAttribute("aria-label", "Pulse " + title(pin) + " to " +
      (s.level ? "low" : "high") + " for " + ms + " ms");
  }
}

// The measures of the inputs read again, and nothing else: the level and the
// timeline follow the events alone.
async function refreshMeasures() {
  const measured = [...pins.values()].some((pin) =>
    pin.state && pin.state.direction === "in" && pin.state.frequency_hz > 0);
  if (!live || !measured) return;
  try {
    const response = await fetch(location.origin + "/api/pins");
    if (!response.ok) return;
    for (const state of (await response.json()).pins) {
      const fresh = { pin: state.pin };
      for (const field of MEASURES) if (field in state) fresh[field] = state[field];
      update(fresh);
    }
  } catch (error) {
    // The events say when the server or the daemon is away.
  }
}

function update(state) {
  const label = String(state.pin).padStart(2, "0");
  const pin = pins.get(label);
  if (!pin) return;
  pin.state = Object.assign({}, pin.state || {}, state);
  record(pin, pin.state.level);
  render(pin);
}

function draw() {
  const now = performance.now();
  for (const pin of pins.values()) {
    const canvas = pin.timeline;
    const ratio = window.devicePixelRatio || 1;
    const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
    const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
    const g = canvas.getContext("2d");
    g.clearRect(0, 0, width, height);
    // Grid lines every 30 s, counted back from now.
    g.strokeStyle = "#e1e6eb";
    g.lineWidth = ratio;
    for (let k = 1; k * 30000 < WINDOW_MS; k++) {
      const gx = Math.round(width - (k * 30000 / WINDOW_MS) * width) + 0.5;
      g.beginPath();
      g.moveTo(gx, 0);
      g.lineTo(gx, height);
      g.stroke();
    }
    const history = pin.history;
    while (history.length > 1 && history[1][0] < now - WINDOW_MS) history.shift();
    if (history.length === 0) continue;
    const x = (t) => Math.max(0, width - ((now - t) / WINDOW_MS) * width);
    const y = (level) => (level ? 0.2 : 0.8) * height;
    g.strokeStyle = live ? "#1fa65a" : "#9aa5b1";
    g.lineWidth = 2 * ratio;
    g.beginPath();
    g.moveTo(x(history[0][0]), y(history[0][1]));
    for (let i = 1; i < history.length; i++) {
      const t = x(history[i][0]);
      g.lineTo(t, y(history[i - 1][1]));
      g.lineTo(t, y(history[i][1]));
    }
    g.lineTo(width, y(history[history.length - 1][1]));
    g.stroke();
  }
}

function setLive(on, text) {
  live = on;
  const board = document.getElementById("board");
  board.classList.toggle("offline", !on);
  board.setAttribute("aria-busy", on ? "false" : "true");
  const status = document.getElementById("connection");
  status.classList.toggle("live", on);
  status.textContent = text;
  for (const pin of pins.values()) {
    if (pin.toggle) {
      pin.toggle.disabled = !on;
      pin.pulse.disabled = !on;
      pin.unlatch.disabled = !on;
    }
  }
}

function say(text) {
  document.getElementById("message").textContent = text;
}

async function write(pin, body) {
  say("");
  try {
    const response = await fetch(location.origin + "/api/pins/" + pin.label, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    const reply = await response.json();
    if (!response.ok) {
      say(title(pin) + ": " + (reply.error || response.statusText));
      return;
    }
    update(reply);
  } catch (error) {
    say(title(pin) + ": " + error.message);
  }
}

function connect() {
  if (events) events.close();
  events = new EventSource(location.origin + "/api/events");
  events.addEventListener("state", (e) => {
    for (const state of JSON.parse(e.data).pins) update(state);
    setLive(true, "live");
  });
  events.addEventListener("edge", (e) => {
    const edge = JSON.parse(e.data);
    const state = { pin: edge.pin, level: edge.level, edges: edge.count };
    for (const field of MEASURES) if (field in edge) state[field] = edge[field];
    update(state);
  });
  events.addEventListener("down", () => {
    setLive(false, "zr4-didod is not running — waiting for it…");
  });
  events.onerror = () => {
    setLive(false, "connection lost — reconnecting…");
    // EventSource gives up for good on an HTTP error (a restarting
    // server's 503): start a new one then.
    if (events.readyState === EventSource.CLOSED) setTimeout(connect, 2000);
  };
}

function start() {
  PINS.forEach((label, i) => {
    document.getElementById(i < 4 ? "group-a" : "group-b").append(buildCard(label));
  });
  if (READ_ONLY) {
    document.getElementById("mode-note").textContent = "This panel is read-only.";
  } else {
    document.getElementById("pulse-ms").addEventListener("change", () => {
      for (const pin of pins.values()) if (pin.state) render(pin);
    });
  }
  setLive(false, "connecting…");
  setInterval(draw, 250);
  setInterval(refreshMeasures, MEASURE_REFRESH_MS);
  connect();
}

start();
