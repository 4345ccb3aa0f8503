// SPDX-License-Identifier: GPL-3.0-or-later
// Written into the page's head (its hash in the page's policy), so that it runs as the
// page is read, with no request of its own: asks for the program and the font and starts
// compiling the program while the much larger loader is still on its way. The
// loader's glue takes both from window.sumsprintStart. The page's root element names
// the served files (data-files: plain name to served name).
(function () {
  'use strict';
  var names = document.documentElement.dataset.files;
  if (!names || typeof WebAssembly !== 'object' || !WebAssembly.compileStreaming) return;
  var files = JSON.parse(names);
  var wasm = WebAssembly.compileStreaming(fetch(files['sumsprint.wasm'], { credentials: 'same-origin' }));
  wasm.catch(function () { });  // the loader reports a failure when it takes the program
  var font = fetch(files['DejaVuSansMono.ttf']).then(function (r) { return r.ok ? r.arrayBuffer() : null; })
    .catch(function () { return null; });
  window.sumsprintStart = { wasm: wasm, font: font };
})();
