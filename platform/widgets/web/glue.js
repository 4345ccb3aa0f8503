// SPDX-License-Identifier: GPL-3.0-or-later
// The browser's side of the platform layer: the game area and its widgets in the page,
// the events they cause, the canvas, audio and fetch. Only what the browser demands
// lives here; the game, its drawing and its rules run in the program. The page's
// element #game holds the area; its root element names the served files (data-files:
// plain name to served name).
Module.web = (function () {
  'use strict';
  var holderElement = document.getElementById('game');
  var fileNames = document.documentElement.dataset.files;
  if (!Module.files && fileNames) Module.files = JSON.parse(fileNames);
  var maxTrace = 100000;  // entries kept in each trace: about 27 minutes of frames
  var w = {
    area: null, canvas: null, ctx: null, widgets: {}, queue: [], passTimer: 0,
    pointer: { x: -1, y: -1 }, releaseAfterRead: false, lastTouch: -1e9,
    tabOrder: [], width: 0, height: 0, scale: 1, audio: null, clips: [], sources: [],
    relaunch: false, lastBody: null, allowedHigh: '', fieldFont: null,
    trace: { presents: [], sizes: [], events: [], plays: [] },
  };
  var touchMouseGapMs = 800;  // mouse events this soon after a touch are the touch's echo

  function push(code, no) { w.queue.push([code, no || 0]); }
  function record(list, item) { if (list.length < maxTrace) list.push(item); }

  function logicalPoint(clientX, clientY) {
    var r = w.area.getBoundingClientRect();
    var s = r.width > 0 ? w.width / r.width : 1;
    return { x: Math.floor((clientX - r.left) * s), y: Math.floor((clientY - r.top) * s) };
  }
  function isWidget(el) { return el && el !== w.area && el !== w.canvas; }

  function fit() {
    if (!w.area) return;
    var room = document.documentElement.clientWidth || window.innerWidth;
    w.scale = Math.min(1, room / w.width);
    w.area.style.transform = w.scale < 1 ? 'scale(' + w.scale + ')' : '';
    var holder = w.area.parentNode;
    holder.style.width = (w.width * w.scale) + 'px';
    holder.style.height = (w.height * w.scale) + 'px';
  }

  function resumeAudio() {
    if (w.audio && w.audio.state === 'suspended') w.audio.resume();
  }

  w.open = function (width, height) {
    var holder = holderElement;
    holder.textContent = '';
    var area = document.createElement('div');
    area.className = 'area';
    holder.appendChild(area);
    w.area = area;
    w.setSize(width, height);
    window.addEventListener('resize', fit);

    area.addEventListener('mousedown', function (e) {
      if (performance.now() - w.lastTouch < touchMouseGapMs) return;
      var p = logicalPoint(e.clientX, e.clientY);
      w.pointer = p;
      // A press that the system counts as a second click is not a click on the board.
      push(e.button === 0 && e.detail < 2 ? 513 : 1);
      // The board takes no focus from the widgets, as on the desktop.
      if (!isWidget(e.target)) e.preventDefault();
      resumeAudio();
    });
    area.addEventListener('pointerdown', function (e) {
      if (e.pointerType === 'mouse') return;
      // A tap is a left press at its point, and nothing else.
      w.lastTouch = performance.now();
      w.pointer = logicalPoint(e.clientX, e.clientY);
      w.releaseAfterRead = true;
      push(513);
      if (!isWidget(e.target)) e.preventDefault();
      resumeAudio();
    });
    area.addEventListener('touchstart', function (e) {
      w.lastTouch = performance.now();
      if (!isWidget(e.target)) e.preventDefault();
    }, { passive: false });
    ['mousemove', 'mouseup'].forEach(function (type) {
      area.addEventListener(type, function (e) {
        if (performance.now() - w.lastTouch < touchMouseGapMs) return;
        w.pointer = logicalPoint(e.clientX, e.clientY);
        push(1);
      });
    });
    area.addEventListener('mouseleave', function () {
      if (performance.now() - w.lastTouch < touchMouseGapMs) return;
      w.pointer = { x: -1, y: -1 };
      push(1);
    });
    area.addEventListener('wheel', function () { push(1); }, { passive: true });
    document.addEventListener('keydown', function (e) {
      resumeAudio();
      if (e.key === 'Tab' && w.tabOrder.length) {
        e.preventDefault();
        var list = w.tabOrder.map(function (no) { return w.widgets[no] && w.widgets[no].el; })
          .filter(function (el) { return el; });
        var at = list.indexOf(document.activeElement);
        var next = at < 0 ? (e.shiftKey ? list.length - 1 : 0)
          : (at + (e.shiftKey ? list.length - 1 : 1)) % list.length;
        list[next].focus({ preventScroll: true });
      } else if (e.key === 'Enter' && document.activeElement && document.activeElement.tagName === 'BUTTON') {
        e.preventDefault();  // buttons answer Space only
      }
      push(1);
    });
    document.addEventListener('keyup', function () { push(1); });
    return 1;
  };

  w.setSize = function (width, height) {
    w.width = width;
    w.height = height;
    w.area.style.width = width + 'px';
    w.area.style.height = height + 'px';
    w.area.scrollLeft = 0;
    w.area.scrollTop = 0;
    record(w.trace.sizes, [w.trace.presents.length, width, height]);
    fit();
    hideViewsOutside();
  };
  // A view frame wholly outside the area is out of the page's layout: the browser
  // tracks a frame's place in the viewport at every frame while it is laid out.
  function hideViewsOutside() {
    for (var no in w.widgets) {
      var widget = w.widgets[no];
      if (widget.view) widget.el.style.display = widget.x >= w.width || widget.y >= w.height ? 'none' : '';
    }
  }
  w.setBackground = function (css) { w.area.style.background = css; };

  function place(no, el, x, y, width, height) {
    el.style.left = x + 'px';
    el.style.top = y + 'px';
    el.style.width = width + 'px';
    el.style.height = height + 'px';
    el.dataset.widget = no;
    w.area.appendChild(el);
    w.widgets[no] = { el: el, x: x, y: y };
    return w.widgets[no];
  }

  w.createField = function (no, x, y, width, height, text, colour, background, maxChars, allowedHigh) {
    var el = document.createElement('input');
    el.type = 'text';
    el.className = 'field';
    el.value = text;
    el.maxLength = maxChars;
    el.autocomplete = 'off';
    el.spellcheck = false;
    el.setAttribute('autocapitalize', 'off');
    el.setAttribute('aria-label', 'Name');
    el.style.color = colour;
    el.style.background = background;
    w.allowedHigh = allowedHigh;
    w.useFieldFont();
    // Only what Windows-1252 can hold may be typed.
    el.addEventListener('beforeinput', function (e) {
      if (e.data && !w.representable(e.data)) e.preventDefault();
    });
    el.addEventListener('input', function () {
      if (!w.representable(el.value)) el.value = Array.from(el.value).filter(w.representable).join('');
      push(13100, no);
    });
    el.addEventListener('focus', function () { push(13100, no); });
    el.addEventListener('blur', function () { push(13100, no); });
    place(no, el, x, y, width, height);
  };
  w.representable = function (text) {
    for (var i = 0; i < text.length; ++i) {
      var c = text.charCodeAt(i);
      if (!(c < 0x80 || (c >= 0xA0 && c <= 0xFF) || w.allowedHigh.indexOf(text[i]) >= 0)) return false;
    }
    return true;
  };
  w.fieldText = function (no) { return w.widgets[no] ? w.widgets[no].el.value : ''; };

  w.createButton = function (no, x, y, width, height, toggle, label) {
    var el = document.createElement('button');
    el.type = 'button';
    el.className = 'button';
    el.setAttribute('aria-label', label);
    var widget = place(no, el, x, y, width, height);
    widget.toggle = !!toggle;
    widget.down = false;
    el.addEventListener('click', function () {
      if (widget.toggle) w.setDown(no, !widget.down);
      push(13100, no);
    });
  };
  // Face 0 released, 1 pressed; pixels in canvas order at the device ratio.
  w.setFace = function (no, which, ptr, width, height, logicalW, logicalH) {
    var widget = w.widgets[no];
    if (!widget) return;
    var c = document.createElement('canvas');
    c.width = width;
    c.height = height;
    c.style.width = logicalW + 'px';
    c.style.height = logicalH + 'px';
    c.className = which ? 'face pressed' : 'face';
    c.getContext('2d').putImageData(
      new ImageData(new Uint8ClampedArray(HEAPU8.buffer, ptr, width * height * 4).slice(), width, height), 0, 0);
    var old = widget.el.querySelector(which ? 'canvas.pressed' : 'canvas.face:not(.pressed)');
    if (old) old.remove();
    widget.el.appendChild(c);
  };
  w.setDown = function (no, down) {
    var widget = w.widgets[no];
    if (!widget) return;
    widget.down = !!down;
    widget.el.classList.toggle('down', widget.down);
    widget.el.setAttribute('aria-pressed', widget.down ? 'true' : 'false');
  };
  w.isDown = function (no) { return w.widgets[no] && w.widgets[no].down ? 1 : 0; };

  // The HTML view: a frame that runs nothing, submits nothing, navigates nowhere and
  // reaches no network; its page's own CSP says the same once more.
  var pagePolicy = "default-src 'none'; style-src 'unsafe-inline'; img-src data:; "
    + "form-action 'none'; base-uri 'none'";
  w.createView = function (no, x, y, width, height) {
    var el = document.createElement('iframe');
    el.className = 'view';
    el.setAttribute('sandbox', '');
    el.setAttribute('csp', pagePolicy);
    el.setAttribute('referrerpolicy', 'no-referrer');
    el.setAttribute('tabindex', '-1');
    el.setAttribute('title', 'Highscore');
    place(no, el, x, y, width, height).view = true;
    hideViewsOutside();
  };
  w.showPage = function (no, html) {
    var widget = w.widgets[no];
    if (!widget) return;
    widget.el.srcdoc = '<meta http-equiv="Content-Security-Policy" content="' + pagePolicy + '">' + html;
  };
  w.setTabOrder = function (list) { w.tabOrder = list; };
  w.focus = function (no) {
    if (w.widgets[no]) w.widgets[no].el.focus({ preventScroll: true });
    w.area.scrollLeft = 0;
    w.area.scrollTop = 0;
  };
  w.hasFocus = function (no) { return w.widgets[no] && document.activeElement === w.widgets[no].el ? 1 : 0; };

  w.openSurface = function (x, y, width, height) {
    var c = document.createElement('canvas');
    c.className = 'board';
    c.style.left = x + 'px';
    c.style.top = y + 'px';
    c.style.width = width + 'px';
    c.style.height = height + 'px';
    w.area.appendChild(c);
    w.canvas = c;
    // desynchronized: the canvas reaches the screen by a path of its own, so a new board
    // needs no new frame of the whole page (style, paint and commit of every element on
    // the main thread) 61 times a second; it only ever shows whole boards (one
    // putImageData each), so nothing of the page's own updates waits on it.
    w.ctx = c.getContext('2d', { alpha: false, desynchronized: true });
    canvasW = canvasH = 0;
  };
  // The device pixel ratio, read again when it may have changed (zoom, another screen)
  // rather than in every pass.
  var ratioNow = 0;
  function watchRatio() {
    ratioNow = window.devicePixelRatio || 1;
    if (window.matchMedia) {
      var query = window.matchMedia('(resolution: ' + ratioNow + 'dppx)');
      if (query.addEventListener) query.addEventListener('change', watchRatio, { once: true });
    }
  }
  window.addEventListener('resize', function () { ratioNow = window.devicePixelRatio || 1; });
  w.ratio = function () {
    if (!ratioNow) watchRatio();
    return ratioNow;
  };
  // The board's two buffers as images over the program's memory, made again only when
  // a buffer moves or the memory grows.
  var images = [];
  function imageOf(ptr, width, height) {
    for (var i = 0; i < images.length; ++i) {
      var m = images[i];
      if (m.ptr === ptr && m.width === width && m.height === height && m.image.data.buffer === HEAPU8.buffer) return m.image;
    }
    var image = new ImageData(new Uint8ClampedArray(HEAPU8.buffer, ptr, width * height * 4), width, height);
    images.unshift({ ptr: ptr, width: width, height: height, image: image });
    images.length = Math.min(images.length, 2);
    return image;
  }
  var canvasW = 0, canvasH = 0;
  // changed: the pixels differ from those the canvas shows (else the canvas is left alone)
  w.present = function (ptr, width, height, changed) {
    if (!w.ctx) return;
    if (changed || canvasW !== width || canvasH !== height) {
      if (canvasW !== width || canvasH !== height) {
        w.canvas.width = canvasW = width;
        w.canvas.height = canvasH = height;
      }
      w.ctx.putImageData(imageOf(ptr, width, height), 0, 0);
      w.trace.drawn = (w.trace.drawn || 0) + 1;
    }
    record(w.trace.presents, performance.now());
    if (w.trace.presents.length === 1) fetchClips();
  };

  w.take = function () {
    if (!w.queue.length) return 0;
    var e = w.queue.shift();
    record(w.trace.events, [w.trace.presents.length, e[0], e[1]]);
    return e[0] * 1000 + e[1];
  };
  // The next pass, ms from now (set by each presentation).
  function runPass() { w.passTimer = 0; Module._webRunPass(); }
  w.schedulePass = function (ms) {
    if (w.passTimer) clearTimeout(w.passTimer);
    w.passTimer = setTimeout(runPass, ms);
  };
  w.drain = function () { w.queue.length = 0; };
  w.readPointer = function () {
    var p = w.pointer;
    if (w.releaseAfterRead) { w.releaseAfterRead = false; w.pointer = { x: -1, y: -1 }; }
    return p;
  };

  w.startAudio = function () {
    var Context = window.AudioContext || window.webkitAudioContext;
    if (!Context) return 0;
    try { w.audio = new Context(); } catch (e) { return 0; }
    return 1;
  };
  w.loadClip = function (n, ptr, frames, channels, rate) {
    if (!w.audio || frames <= 0) return;
    var buffer = w.audio.createBuffer(channels, frames, rate);
    var samples = new Int16Array(HEAPU8.buffer, ptr, frames * channels);
    for (var ch = 0; ch < channels; ++ch) {
      var out = buffer.getChannelData(ch);
      for (var i = 0; i < frames; ++i) out[i] = samples[i * channels + ch] / 32768;
    }
    w.clips[n] = buffer;
  };
  w.playClip = function (n) {
    record(w.trace.plays, [w.trace.presents.length, n]);
    if (!w.audio || !w.clips[n]) return;
    if (w.sources[n]) { try { w.sources[n].stop(); } catch (e) { } }
    var s = w.audio.createBufferSource();
    s.buffer = w.clips[n];
    s.connect(w.audio.destination);
    s.onended = function () { if (w.sources[n] === s) w.sources[n] = null; };
    s.started = w.audio.currentTime;
    s.start();
    w.sources[n] = s;
  };
  w.clipPlaying = function (n) { return w.sources[n] ? 1 : 0; };
  w.clipPosition = function (n) {
    var s = w.sources[n];
    return s ? Math.floor((w.audio.currentTime - s.started) * s.buffer.sampleRate) : -1;
  };
  w.freeClips = function () {
    w.sources.forEach(function (s) { if (s) { try { s.stop(); } catch (e) { } } });
    w.sources = [];
    w.clips = [];
  };
  w.stopAudio = function () { if (w.audio) w.audio.close(); w.audio = null; };

  // One GET to the page's own origin; the body bounded, the whole request timed.
  w.fetch = async function (path, maxBytes, timeoutMs) {
    var abort = new AbortController();
    var timer = setTimeout(function () { abort.abort(); }, timeoutMs);
    w.lastBody = null;
    try {
      var response = await fetch(path, { cache: 'no-store', credentials: 'same-origin', signal: abort.signal });
      var reader = response.body ? response.body.getReader() : null;
      var chunks = [], size = 0, truncated = false;
      while (reader) {
        var part = await reader.read();
        if (part.done) break;
        var room = maxBytes - size;
        if (part.value.length > room) {
          chunks.push(part.value.subarray(0, room));
          size += room;
          truncated = true;
          abort.abort();
          break;
        }
        chunks.push(part.value);
        size += part.value.length;
      }
      var body = new Uint8Array(size), at = 0;
      chunks.forEach(function (c) { body.set(c, at); at += c.length; });
      w.lastBody = { bytes: body, status: response.status, truncated: truncated };
      return size;
    } catch (e) {
      return -1;
    } finally {
      clearTimeout(timer);
    }
  };

  w.reload = function () { w.relaunch = true; location.reload(); };
  w.close = function () { if (w.area) w.area.style.visibility = 'hidden'; };

  // What the first frame needs, the program and the font, is asked for by the page's
  // start script (else as this script starts), side by side; the wasm compiles while
  // the loader arrives and runs. The program starts once the font is here (it serves
  // the name field too, made a page font only when the field is made, after the first
  // frame); the clips are asked for once the first frame is shown and are handed over
  // as they arrive. The program copies each from w.assets (by plain name) when it
  // reads it.
  function urlOf(name) { return (Module.files && Module.files[name]) || name; }
  function fetchAsset(name) {
    return fetch(urlOf(name)).then(function (r) { return r.ok ? r.arrayBuffer() : null; })
      .catch(function () { return null; });
  }
  // The page's start script may have asked for both already.
  var started = window.sumsprintStart || {};
  var fontName = 'DejaVuSansMono.ttf';
  var fontBytes = started.font || fetchAsset(fontName);
  if (typeof WebAssembly === 'object' && WebAssembly.compileStreaming && !Module.instantiateWasm) {
    var compiled = started.wasm
      || WebAssembly.compileStreaming(fetch(urlOf('sumsprint.wasm'), { credentials: 'same-origin' }));
    Module.instantiateWasm = function (imports, receive) {
      compiled.catch(function () {
        // a server that names the program's type otherwise: compiled from its bytes
        return fetch(urlOf('sumsprint.wasm'), { credentials: 'same-origin' })
          .then(function (r) { return r.arrayBuffer(); }).then(function (b) { return WebAssembly.compile(b); });
      }).then(function (module) {
        return WebAssembly.instantiate(module, imports).then(function (instance) { receive(instance, module); });
      }).catch(function (e) { abort('the program could not be compiled: ' + e); });
      return {};
    };
  }
  w.fontBytes = null;
  w.useFieldFont = function () {
    if (!w.fontBytes || w.fieldFont) return;
    try { w.fieldFont = new FontFace('SumSprint Mono', w.fontBytes); document.fonts.add(w.fieldFont); w.fieldFont.load(); } catch (e) { }
  };
  w.assets = {};
  Module.preRun = [].concat(Module.preRun || [], [function () {
    addRunDependency('font');
    fontBytes.then(function (b) {
      if (b) {
        w.fontBytes = b;
        w.assets[fontName] = new Uint8Array(b);
      }
      removeRunDependency('font');
    });
  }]);
  function fetchClips() {
    [0, 1, 2, 3].forEach(function (n) {
      fetchAsset('clip' + n + '.ogg').then(function (b) {
        if (!b) return;
        w.assets['clip' + n + '.ogg'] = new Uint8Array(b);
        if (w.area && Module._webClipArrived) Module._webClipArrived(n);
      });
    });
  }
  Module.locateFile = function (path, prefix) {
    return (Module.files && Module.files[path]) || prefix + path;
  };
  window.sumsprint = w;
  return w;
})();
