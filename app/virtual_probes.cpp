#include "app/virtual_probes.h"

#include <exception>
#include <stdexcept>

namespace kalvex {

VirtualBenchWindow::Chooser VirtualProbes(VirtualService& bench, double standardOhm) {
    return [&bench, standardOhm](ProbePlacement placement, const QString& text) -> QString {
        // The chooser runs from a button's signal: nothing may leave it as an exception.
        try {
            Component component;
            switch (placement) {
                case ProbePlacement::Short:
                    break;
                case ProbePlacement::Open:
                    component.open = true;
                    break;
                case ProbePlacement::StandardResistor:
                    component.r = standardOhm;
                    break;
                case ProbePlacement::Component:
                    component = ParseComponent(text.toStdString());
                    break;
            }
            bench.setComponent(component);
            return {};
        } catch (const std::invalid_argument& e) {
            return QString::fromStdString(e.what());
        } catch (const std::exception& e) {
            // A value that parses but is too large or too small for the bench's circuit.
            return QStringLiteral("The bench cannot simulate this component (%1)")
                .arg(QString::fromStdString(e.what()));
        }
    };
}

}  // namespace kalvex
