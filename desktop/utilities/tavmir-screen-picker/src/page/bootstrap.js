// Runs first in every document of a picker view. The host replaces the two placeholders:
// the window's id, and the unit the size fields use.
(() => {
  window.WINDOW_ID = Number.parseInt("###WINDOW_ID###", 10);
  window.UNIT_MODE = "###UNIT_MODE###";

  // States that arrive before the page listens are kept, and given in order to the first
  // listener.
  class ScreenPickerStateManager {
    constructor() {
      this.listeners = [];
      this.queue = [];
    }
    addStateListener(listener) {
      this.listeners.push(listener);
      if (this.queue.length > 0) {
        const queued = this.queue;
        this.queue = [];
        for (const state of queued) listener(state);
      }
    }
    removeStateListener(listener) {
      this.listeners = this.listeners.filter((l) => l !== listener);
    }
    updateState(text) {
      const state = JSON.parse(text);
      if (this.listeners.length > 0) {
        for (const listener of this.listeners.slice()) listener(state);
      } else {
        this.queue.push(state);
      }
    }
  }

  window.stateManager = new ScreenPickerStateManager();
  window.sendEvent = (event) => window.ipc.postMessage(JSON.stringify(event));
})();
