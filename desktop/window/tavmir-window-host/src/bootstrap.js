const TAVMIR_PLATFORM = "###PLATFORM###";
const TAVMIR_EXECUTION_SCOPE = "###EXECUTION_SCOPE###";
const TAVMIR_ROOT = "###ROOT###";
const TAVMIR_VERSION = "###VERSION###";
const TAVMIR_INITIAL_THEME = "###INITIAL_THEME###";
const LOW_REFRESH_INTERVAL = 50;
const HIGH_REFRESH_INTERVAL = 8;

function tavmirDeliver(listeners, messages) {
  let failure = null;
  for (const message of messages) {
    for (const listener of listeners) {
      try {
        listener(message);
      } catch (e) {
        if (failure === null) failure = e;
      }
    }
  }
  if (failure !== null) setTimeout(() => { throw failure; }, 0);
}

class TavmirIPCManager {
  constructor() {
    this.listeners = [];
    this.queuedIncomingMessages = [];
  }
  send(message) {
    window.ipc.postMessage(JSON.stringify({ type: "ipc", message }));
  }
  // Every listener gets every message, even when one before it throws: a page whose store
  // missed one patch would silently differ from the back end's from then on. The first
  // failure is thrown afterwards, outside the delivery.
  forward(message) {
    if (this.listeners.length === 0) {
      this.queuedIncomingMessages.push(message);
      return;
    }
    tavmirDeliver(this.listeners.slice(), [message]);
  }
  addMessageListener(callback) {
    if (this.queuedIncomingMessages.length > 0) {
      console.log("Tavmir IPC RPC: sending queued incoming messages to listeners");
      const queued = this.queuedIncomingMessages;
      this.queuedIncomingMessages = [];
      tavmirDeliver([callback], queued);
    }
    this.listeners.push(callback);
  }
  removeMessageListener(callback) {
    this.listeners = this.listeners.filter((l) => l !== callback);
  }
}

class TavmirControlManager {
  send(request) {
    window.ipc.postMessage(JSON.stringify({ type: "control", message: request }));
  }
}

class TavmirViewManager {
  constructor(controlManager) {
    this.controlManager = controlManager;
    this.views = {};
    this.lastViewPositions = {};
    this.lastScreenSize = { width: 0, height: 0 };
    this.viewUpdateInterval = null;
    this.lastChangeTime = 0;
    this.currentInterval = 0;
    this.onViewsUpdate = this.onViewsUpdate.bind(this);
    this.tick = this.tick.bind(this);
  }
  register(channel, element) {
    if (Object.keys(this.views).length === 0 && this.viewUpdateInterval === null) this.start(LOW_REFRESH_INTERVAL);
    this.views[channel] = element;
  }
  unregister(channel) {
    delete this.views[channel];
  }
  start(interval) {
    this.stop();
    window.addEventListener("resize", this.onViewsUpdate);
    this.currentInterval = interval;
    this.viewUpdateInterval = setInterval(this.tick, interval);
  }
  stop() {
    window.removeEventListener("resize", this.onViewsUpdate);
    if (this.viewUpdateInterval !== null) clearInterval(this.viewUpdateInterval);
    this.viewUpdateInterval = null;
  }
  onViewsUpdate() {
    const channels = Object.keys(this.views);
    const positions = {};
    let changed = channels.length !== Object.keys(this.lastViewPositions).length;
    for (const channel of channels) {
      const r = this.views[channel].getBoundingClientRect();
      positions[channel] = { x: r.x, y: r.y, width: r.width, height: r.height };
      const last = this.lastViewPositions[channel];
      if (!last || last.x !== r.x || last.y !== r.y || last.width !== r.width || last.height !== r.height) changed = true;
    }
    const screen = { width: window.innerWidth, height: window.innerHeight };
    if (screen.width !== this.lastScreenSize.width || screen.height !== this.lastScreenSize.height) changed = true;
    if (!changed) return false;
    const updates = channels.map((channel) => ({
      channel: String(channel),
      x: Math.floor(positions[channel].x),
      y: Math.floor(positions[channel].y),
      width: Math.floor(positions[channel].width),
      height: Math.floor(positions[channel].height),
    }));
    this.controlManager.send({ type: "update-framebuffer-views", updates });
    this.lastViewPositions = positions;
    this.lastScreenSize = screen;
    return true;
  }
  tick() {
    if (this.onViewsUpdate()) this.lastChangeTime = Date.now();
    if (Object.keys(this.views).length === 0) {
      this.stop();
      return;
    }
    const recent = Date.now() - this.lastChangeTime < 100;
    if (recent && this.currentInterval === LOW_REFRESH_INTERVAL) this.start(HIGH_REFRESH_INTERVAL);
    else if (!recent && this.currentInterval === HIGH_REFRESH_INTERVAL) this.start(LOW_REFRESH_INTERVAL);
  }
}

class TavmirDragManager {
  constructor(controlManager) {
    this.controlManager = controlManager;
    this.onMouseDown = this.onMouseDown.bind(this);
    this.onMouseUp = this.onMouseUp.bind(this);
  }
  register(element) {
    element.addEventListener("mousedown", this.onMouseDown);
    element.addEventListener("mouseup", this.onMouseUp);
  }
  unregister(element) {
    element.removeEventListener("mousedown", this.onMouseDown);
    element.removeEventListener("mouseup", this.onMouseUp);
  }
  onMouseDown(event) {
    if (event.button !== 0 || (event.detail !== 1 && event.detail !== 2)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    this.controlManager.send({ type: event.detail === 1 ? "start-dragging" : "toggle-maximize" });
  }
  onMouseUp() {}
}

class TavmirResourceManager {
  getUrl(tag, parts, params) {
    if (!tag) throw new Error("Tag is required");
    const list = Array.isArray(parts) ? parts : parts === undefined ? [] : [parts];
    const path = list.map((p) => encodeURIComponent(p)).join("/");
    const query = params ? new URLSearchParams(params).toString() : "";
    return "tavmir://resource/" + tag + "/" + path + "?" + query;
  }
}

class TavmirShortcutManager {
  constructor(controlManager) {
    this.controlManager = controlManager;
    this.handle = this.handle.bind(this);
  }
  register() {
    window.addEventListener("keyup", this.handle);
  }
  handle(event) {
    if (!(event.ctrlKey || event.shiftKey || event.metaKey || event.altKey)) return;
    this.controlManager.send({
      type: "shortcut",
      ctrl: event.ctrlKey,
      shift: event.shiftKey,
      meta: event.metaKey,
      alt: event.altKey,
      code: event.code,
    });
    event.preventDefault();
    event.stopPropagation();
  }
}

class TavmirWindowManager {
  constructor(controlManager) {
    this.controlManager = controlManager;
    this.fitContainer = null;
    this.options = null;
    this.resizeObserver = new ResizeObserver((entries) => this.handleResize(entries));
  }
  registerFitContainer(element, options) {
    if (this.fitContainer) this.unregisterFitContainer(this.fitContainer);
    this.fitContainer = element;
    this.options = options;
    this.resizeObserver.observe(element);
  }
  unregisterFitContainer(element) {
    this.fitContainer = null;
    this.resizeObserver.unobserve(element);
  }
  handleResize(entries) {
    const entry = entries[0];
    if (!entry) return;
    const box = Array.isArray(entry.contentBoxSize) ? entry.contentBoxSize[0] : entry.contentBoxSize;
    const width = box ? box.inlineSize : entry.contentRect.width;
    const height = box ? box.blockSize : entry.contentRect.height;
    const maxWidth = (this.options && this.options.maxWidth) || 500;
    const maxHeight = (this.options && this.options.maxHeight) || 800;
    console.log("TavmirWindowManager: fit container resized", width, height);
    const w = Math.min(width, maxWidth);
    const h = Math.min(height, maxHeight);
    if (w > 20 && h > 20) this.setSize(w, h);
  }
  setMinSize(width, height) {
    this.controlManager.send({ type: "set-min-size", width: Math.round(width), height: Math.round(height) });
  }
  setSize(width, height) {
    this.controlManager.send({ type: "set-size", width: Math.round(width), height: Math.round(height) });
  }
}

class Tavmir {
  constructor() {
    const control = new TavmirControlManager();
    this.ipc = new TavmirIPCManager();
    this.control = control;
    this.view = new TavmirViewManager(control);
    this.drag = new TavmirDragManager(control);
    this.resource = new TavmirResourceManager();
    this.shortcut = new TavmirShortcutManager(control);
    this.window = new TavmirWindowManager(control);
    this.platform = TAVMIR_PLATFORM;
    this.root = TAVMIR_ROOT;
    this.executionScope = TAVMIR_EXECUTION_SCOPE;
    this.version = TAVMIR_VERSION;
    this.initialTheme = TAVMIR_INITIAL_THEME;
  }
}

window.tavmir = new Tavmir();
